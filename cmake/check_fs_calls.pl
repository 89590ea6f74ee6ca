#!/usr/bin/perl
# The check of the file-system calls of the Windows build, run as the test tree/fs_calls:
#   perl cmake/check_fs_calls.pl --src <checkout>/src --allowed cmake/fs_calls_allowed.txt
#        --tools x86_64-w64-mingw32- <object files of tndl-proto, tndl-core, tndl-win, tndl-app
#        and the programs' entries>
#
# On an administrator's PC the app runs elevated, and the places the signed-in user can change
# are reached only through the door (src/tndl/proto/files/door.hpp) and the file layer behind it:
# they act there with the user's own rights and follow no link planted on the way. So only the
# folder src/tndl/proto/files/ touches the file system; everything else below src/tndl (the rest
# of proto, core, win and app; not the tests, *_test.cpp, nor test support, testing/, which
# plant links and files on purpose) is checked.
#
# What the code calls is read from what the compiler made of it, not from its text: each object
# names every function it calls (a Windows function as __imp_<name>, a function of the C runtime
# or of the standard library by its linkage name), and a relocation in a function's code names
# each call. The libraries are compiled 16 files to one object, and a function of one file may
# be inlined into another's, so each call is placed by the objects' line tables (the build
# compiles the checked objects with -gdwarf-4 -g1, see cmake/fs_calls.cmake), which give the
# chain of functions inlined at each place of the code:
#   - the innermost function of the chain that lies below src/tndl wrote the call; when that is
#     the file layer's, the call is the door's, wherever its code was inlined;
#   - otherwise the call is the function's whose code holds it: the innermost function of the
#     chain written in the same file as that one (a static helper inlined into its caller is
#     still itself; a function of a header or of another file of the batch, inlined, counts as
#     the caller's, and the report says through which). So the answer stays where the compiler
#     moved the load of a called function's address into the code of a function it inlined.
# A call made inside a function of a system header (the standard library's
# std::filesystem::exists calls status) is the caller's call of that function: such a function
# that reaches a file-system call counts as that call wherever it is called.
#
# The file-system calls (a new one is one more entry below):
#   - the C runtime's: fopen, _wfopen, _fsopen, freopen and their _s forms, tmpfile, remove,
#     rename, unlink, rmdir, mkdir, chdir, creat, chmod, access, utime, open, sopen, stat,
#     findfirst, opendir (each also with _ and _w, and the sized forms: _wstat64, _findfirst64);
#   - Windows' file calls: CreateFile, CreateFile2, ReOpenFile, OpenFileById, OpenFile, _lopen,
#     _lcreat, LZOpenFile, Delete/Copy/Move/ReplaceFile (Ex, 2, WithProgress), Create/
#     RemoveDirectory (Ex), FindFirstFile (Ex), FindFirstFileName, FindFirstStream,
#     FindFirstChangeNotification, Get/SetFileAttributes (Ex), GetCompressedFileSize,
#     CreateHardLink, CreateSymbolicLink, GetDiskFreeSpace (Ex), GetVolumePathName,
#     GetTempPath (2), GetTempFileName, GetLongPathName, GetShortPathName, GetBinaryType,
#     SearchPath, SetCurrentDirectory, SetDllDirectory, AddDllDirectory,
#     SetFileInformationByHandle (a handle renamed or deleted by a name), DefineDosDevice,
#     Set/DeleteVolumeMountPoint, the profile files' Get/WritePrivateProfile*, Encrypt/
#     DecryptFile, OpenEncryptedFileRaw, NtCreateFile, NtOpenFile, NtDeleteFile,
#     NtQueryAttributesFile, NtSetInformationFile (and Zw), each in its FromApp and Transacted
#     forms where Windows has them;
#   - the calls that load, verify or read or set the security or the version of a file by its
#     path: LoadLibrary (Ex), LoadPackagedLibrary, Get/SetNamedSecurityInfo (Ex),
#     TreeSet/TreeResetNamedSecurityInfo, Get/SetFileSecurity, GetFileVersionInfo (Size, Ex),
#     VerFindFile, VerInstallFile, WinVerifyTrust (Ex);
#   - the shell's and its helpers': SHFileOperation, SHCreateDirectory (Ex),
#     SHPathPrepareForWrite, SHCreateItemFromParsingName, SHCreateItemFromRelativeName,
#     SHParseDisplayName, SHSimpleIDListFromPath, SHILCreateFromPath, ILCreateFromPath,
#     SHCreateStreamOnFile (Ex), SHGetFileInfo, ExtractIcon (Ex), ExtractAssociatedIcon (Ex),
#     PrivateExtractIcons, SHDefExtractIcon, ShellExecute (Ex), PathFileExists,
#     PathIsDirectory (Empty), URLDownloadToFile, the shell's file operation (IFileOperation,
#     CLSID_FileOperation) and a shortcut saved to a file (IPersistFile), by their identifiers;
#   - files read as images, fonts, registry hives or storages: LoadCursorFromFile,
#     AddFontResource (Ex), CreateScalableFontResource, RegSaveKey (Ex), RegLoadKey,
#     RegRestoreKey, RegReplaceKey, RegLoadAppKey, StgOpenStorage (Ex), StgCreateDocfile,
#     StgCreateStorageEx;
#   (the Windows and C runtime names each also with W or A where they have them);
#   - std::filesystem's calls that touch the disk: remove, remove_all, rename, copy, copy_file,
#     copy_symlink, create_directory, create_directories, create_hard_link, create_symlink,
#     create_directory_symlink, exists, status, symlink_status, is_directory,
#     is_regular_file, is_symlink, is_empty, is_other, file_size, hard_link_count,
#     last_write_time, permissions, resize_file, space, canonical, weakly_canonical, proximate,
#     relative, equivalent, read_symlink, temp_directory_path, current_path, and every member
#     of directory_iterator, recursive_directory_iterator and directory_entry; the file streams
#     (std::basic_ifstream, std::basic_ofstream, std::basic_fstream, std::basic_filebuf::open);
#   - OwnRights, the door's way to act with the process's full rights in a place only
#     administrators may change, and ProgramFolderRights, which takes them for the program's
#     folder and the agent folder where only administrators may change them (the user's rights
#     elsewhere): their constructors, out of line in the door.
# Starting a program (CreateProcess) is not counted: it is not the file layer's work.
#
# What the objects cannot show is read from the checked files' text, without comments (a
# literal's text, raw strings with a delimiter too, is read as a literal): a string literal
# that is the name of a Windows file call or of one of the C runtime's with its underscore (a
# call looked up by name, GetProcAddress(module, "DeleteFileW"); not the plain words remove,
# open or stat, which texts use), and LR_LOADFROMFILE (an image that LoadImage reads from a
# file). Neither can be allowed: such a call belongs in the file layer.
#
# A call that is safe is named in the list of allowed calls, one line per function and call:
#   <path below src/> | <function> | <the call> | <why it is safe>
# The function is the one that makes the call, as the check names it (its qualified name
# without parameters; a lambda's call is its enclosing function's). A line allows that call
# in that function alone. A line with no reason fails the check, and so does a line whose
# function no longer makes that call. Fails with one line per call not allowed, naming file,
# line, function and call.
#
# With --cache DIR, what the tools answered about an object is kept in DIR under the object's
# contents and the question, so that a run after a small change asks them only about the
# objects that changed; an answer used is touched. With --prune as well, the run leaves in DIR
# only what it used.
use strict;
use warnings;
use Digest::SHA;
use File::Find;
use File::Spec;
use Getopt::Long;

my $usage = "usage: check_fs_calls.pl --src DIR --allowed FILE --tools PREFIX [--cache DIR [--prune]] OBJECT...\n";
my ($src, $allowed_file, $tools, $cache, $prune) = ('', '', '', '', 0);
GetOptions('src=s' => \$src, 'allowed=s' => \$allowed_file, 'tools=s' => \$tools, 'cache=s' => \$cache,
           'prune' => \$prune)
  or die $usage;
die $usage unless $src && $allowed_file && @ARGV;
my @objects = map { split(/;/) } @ARGV;  # a list of CMake's comes as one argument
my $allowed_name = $allowed_file;
$allowed_name =~ s{^.*/(cmake/[^/]+)$}{$1};
my @failures;

# --- the file-system calls --------------------------------------------------------------------

# Names of the C runtime and of Windows, matched whole (after __imp_, the prefix of an imported
# function, or .refptr., that of an address of outside data).
my @c_runtime = (
  '_?w?f(s?open|reopen)(_s)?', 'tmpfile(_s)?',
  '_?w?(remove|rename|unlink|rmdir|mkdir|chdir|creat|chmod|access(_s)?|utime(32|64)?|open|sopen(_s|_dispatch)?|opendir)',
  '_?w?stat(32|64|i64|32i64|64i32)?', '_?w?findfirst(32|64|i64|32i64|64i32)?',
);
my @windows = (
  'CreateFile(2|FromApp|2FromApp|Transacted)?[AW]?', 'ReOpenFile', 'OpenFileById', 'OpenFile',
  '_lopen', '_lcreat', 'LZOpenFile[AW]?',
  '(Delete|Copy|Move|Replace)File(Ex|2|WithProgress)?(FromApp|Transacted)?[AW]?',
  '(Create|Remove)Directory(Ex)?(FromApp|Transacted)?[AW]?',
  'FindFirst(File|FileEx|FileName|Stream|ChangeNotification)(FromApp|Transacted)?[AW]?',
  '(Get|Set)FileAttributes(Ex)?(FromApp|Transacted)?[AW]?', 'GetCompressedFileSize(Transacted)?[AW]?',
  'Create(HardLink|SymbolicLink)(Transacted)?[AW]?', 'GetDiskFreeSpace(Ex)?[AW]?',
  'GetVolumePathName[AW]?', 'GetTempPath2?[AW]?', 'GetTempFileName[AW]?',
  'Get(Long|Short)PathName(Transacted)?[AW]?', 'GetBinaryType[AW]?', 'SearchPath[AW]?',
  'SetCurrentDirectory[AW]?', 'SetDllDirectory[AW]?', 'AddDllDirectory',
  'SetFileInformationByHandle', 'DefineDosDevice[AW]?', '(Set|Delete)VolumeMountPoint[AW]?',
  '(Get|Write)PrivateProfile(String|Struct|Section|SectionNames|Int)?[AW]?',
  '(Encrypt|Decrypt)File[AW]?', 'OpenEncryptedFileRaw[AW]?',
  '(Nt|Zw)(CreateFile|OpenFile|DeleteFile|QueryAttributesFile|QueryFullAttributesFile|SetInformationFile)',
  # loaded, verified, or read or set for its security or version by its path
  'LoadLibrary(Ex)?[AW]?', 'LoadPackagedLibrary',
  '(Get|Set)NamedSecurityInfo(Ex)?[AW]?', 'Tree(Set|Reset)NamedSecurityInfo[AW]?',
  '(Get|Set)FileSecurity[AW]?', 'GetFileVersionInfo(Size)?(Ex)?[AW]?', 'Ver(Find|Install)File[AW]?',
  'WinVerifyTrust(Ex)?',
  # the shell and its helpers
  'SHFileOperation[AW]?', 'SHCreateDirectory(Ex[AW]?)?', 'SHPathPrepareForWrite[AW]?',
  'SHCreateItemFrom(ParsingName|RelativeName)', 'SHParseDisplayName', 'SHSimpleIDListFromPath',
  'SHILCreateFromPath', 'ILCreateFromPath[AW]?', 'SHCreateStreamOnFile(Ex)?[AW]?',
  'SHGetFileInfo[AW]?', 'ExtractIcon(Ex)?[AW]?', 'ExtractAssociatedIcon(Ex)?[AW]?',
  'PrivateExtractIcons[AW]?', 'SHDefExtractIcon[AW]?', 'ShellExecute(Ex)?[AW]?',
  'PathFileExists[AW]?', 'PathIsDirectory(Empty)?[AW]?', 'URLDownloadToFile[AW]?',
  # files read as pictures, fonts, registry hives or storages
  'LoadCursorFromFile[AW]?', 'AddFontResource(Ex)?[AW]?', 'CreateScalableFontResource[AW]?',
  'Reg(Save|Load|Restore|Replace)Key(Ex)?[AW]?', 'RegLoadAppKey[AW]?',
  'StgOpenStorage(Ex)?', 'StgCreateDocfile', 'StgCreateStorageEx',
);
my $c_name = '(?:' . join('|', @c_runtime, @windows) . ')';
my $c_name_re = qr/^$c_name$/;
# The names a text may not hold: those of Windows, and the C runtime's with their underscore.
my $text_name = '(?:' . join('|', @windows, map { "_$_" } @c_runtime) . ')';
my $text_name_re = qr/^(?:$text_name)$/;

my $fs_ops = 'remove|remove_all|rename|copy|copy_file|copy_symlink|create_directory|'
  . 'create_directories|create_hard_link|create_symlink|create_directory_symlink|exists|status|'
  . 'symlink_status|is_directory|is_regular_file|is_symlink|is_empty|is_other|file_size|'
  . 'hard_link_count|last_write_time|permissions|resize_file|space|canonical|weakly_canonical|'
  . 'proximate|relative|equivalent|read_symlink|temp_directory_path|current_path';

# The call that a symbol (its linkage name and its demangled name) stands for, or undef.
sub call_of {
  my ($sym, $plain) = @_;
  my $name = $sym;
  $name =~ s/^(__imp_|\.refptr\.)//;
  return $name if $name =~ $c_name_re;
  return 'IFileOperation' if $plain =~ /(^|[^A-Za-z0-9_])(IID_)?IFileOperation([^A-Za-z0-9_]|$)/;
  return 'CLSID_FileOperation' if $plain =~ /(^|[^A-Za-z0-9_])CLSID_FileOperation([^A-Za-z0-9_]|$)/;
  return 'IPersistFile' if $plain =~ /(^|[^A-Za-z0-9_])(IID_)?IPersistFile([^A-Za-z0-9_]|$)/;
  return "std::filesystem::$2"
    if $plain =~ /^std::filesystem::(__cxx11::)?($fs_ops)(\[abi:[^\]]*\])?\(/;
  return "std::filesystem::$2"
    if $plain =~ /^std::filesystem::(__cxx11::)?(directory_iterator|recursive_directory_iterator|directory_entry)::/;
  return "std::" . ($2 eq "wchar_t" ? "w" : "") . "$1fstream"
    if $plain =~ /(?:^|[ :])std::basic_(i|o|)fstream<(char|wchar_t)[,>]/;
  return 'std::basic_filebuf::open' if $plain =~ /^std::basic_filebuf<[^>]*>::open\(/;
  return $1 if $plain =~ /(?:^|::)(OwnRights|ProgramFolderRights)::\1\(/;
  return undef;
}

# --- the allowed calls ------------------------------------------------------------------------

my %allowed;  # "<path>|<function>|<call>" => the line of the list
if (open(my $in, '<', $allowed_file)) {
  my $number = 0;
  while (my $line = <$in>) {
    $number++;
    $line =~ s/\r?\n$//;
    $line =~ s/^\s+|\s+$//g;
    next if $line eq '' || $line =~ /^#/;
    my @fields = map { s/^\s+|\s+$//gr } split(/\|/, $line, 4);
    if (@fields < 4 || grep({ $_ eq '' } @fields)) {
      push @failures, "$allowed_name:$number: \"$line\" is not \"<path below src/> | <function> | <call> | <why it is safe>\": each allowed call names its function and says why it is safe";
      next;
    }
    $allowed{"$fields[0]|$fields[1]|$fields[2]"} = $number;
  }
  close $in;
}

# --- what the objects call --------------------------------------------------------------------

# The answers of the tools about the objects, kept in --cache (see the top). A kept answer is
# found by the question asked: the tool (its name, and the size and time of the program the
# name runs), the arguments, and each object named among them by the SHA-256 of its bytes.
my %object_named = map { $_ => 1 } @objects;
my (%object_digest, %tool_stamp, %cache_used);
sub cache_key {
  my @cmd = @_;
  return undef unless $cache && grep { $object_named{$_} } @cmd[1 .. $#cmd];
  my $tool = $cmd[0];
  $tool_stamp{$tool} //= do {
    my ($path) = grep { -f $_ && -x _ } map { File::Spec->catfile($_, $tool) } File::Spec->path;
    defined $path ? join(':', (stat $path)[7, 9]) : '?';
  };
  my @parts = ("$tool\0$tool_stamp{$tool}");
  for my $arg (@cmd[1 .. $#cmd]) {
    push @parts, $object_named{$arg}
      ? 'object ' . ($object_digest{$arg} //= Digest::SHA->new(256)->addfile($arg, 'b')->hexdigest)
      : "arg $arg";
  }
  return Digest::SHA::sha256_hex(join("\0", @parts));
}

sub run_lines {
  my @cmd = @_;
  my $key = cache_key(@cmd);
  if (defined $key) {
    $cache_used{$key} = 1;
    if (open(my $in, '<', "$cache/$key")) {
      local $/;
      my $text = <$in>;
      close $in;
      # Each line ends in a newline: a file cut short (a run that was killed) is not an answer.
      if (defined $text && ($text eq '' || substr($text, -1) eq "\n")) {
        my @lines = split(/\n/, $text, -1);
        pop @lines;  # after the last newline
        utime(undef, undef, "$cache/$key");
        return @lines;
      }
    }
  }
  open(my $pipe, '-|', @cmd) or die "cannot run $cmd[0]: $!\n";
  my @lines = <$pipe>;
  close $pipe or die "$cmd[0] failed (" . ($? >> 8) . ") on " . join(' ', @cmd[1 .. $#cmd]) . "\n";
  chomp @lines;
  if (defined $key) {
    mkdir $cache;
    my $part = "$cache/$key.$$.part";
    if (open(my $out, '>', $part)) {
      print $out map { "$_\n" } @lines;
      close $out ? rename($part, "$cache/$key") : unlink($part);
    }
  }
  return @lines;
}

# What the cache holds that this run did not use: answers about objects that changed since.
sub cache_prune {
  return unless $cache && $prune && opendir(my $dir, $cache);
  for my $name (readdir $dir) {
    next if $name =~ /^\./ || $cache_used{$name};
    unlink "$cache/$name" if $name =~ /^[0-9a-f]{64}(?:\.\d+\.part)?$/;
  }
  closedir $dir;
}

# Per object: its sections by number, its function symbols per section, its relocations.
my (%sections, %functions, @relocs, %symbols, %defined, %code);
for my $obj (@objects) {
  die "no such object: $obj\n" unless -f $obj;
  my $part = '';
  my ($has_lines, $has_code) = (0, 0);
  my @with_relocs;
  for (run_lines("${tools}objdump", '-h', '-t', '-w', $obj)) {
    if (/^Sections:/) { $part = 'h'; next }
    if (/^SYMBOL TABLE:/) { $part = 't'; next }
    if ($part eq 'h' && /^\s*(\d+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+\S+\s+(.*)$/) {
      my ($index, $name, $flags) = ($1, $2, $3);
      $sections{$obj}[$index + 1] = $name;
      $has_lines = 1 if $name eq '.debug_line';
      $has_code = 1 if $flags =~ /\bCODE\b/;
      $code{$obj}{$name} = 1 if $flags =~ /\bCODE\b/;
      # The relocations of code and data; not those of the debugging information, of the
      # unwind tables, or of the slots that hold the address of outside data (.refptr).
      push @with_relocs, $name
        if $flags =~ /\bRELOC\b/ && $name !~ /^\.(debug|pdata|xdata)/ && $name !~ /^\.rdata\$\.refptr\./;
    } elsif ($part eq 't' && /^\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl [^)]*\)\(ty\s+([0-9a-f]+)\)\(scl\s+(\d+)\)\s*\(nx \d+\) 0x([0-9a-f]+) (\S+)$/) {
      my ($sec, $type, $value, $name) = ($1, $2, hex($4), $5);
      if ($sec > 0 && $type eq '20') {  # a function
        push @{$functions{$obj}{$sections{$obj}[$sec] // ''}}, [$value, $name];
      }
      $symbols{$name} = 1;
      push @{$defined{$obj}}, $name if $sec > 0;
    }
  }
  push @failures, "$obj has no line table: cmake/fs_calls.cmake compiles the checked objects with -gdwarf-4 -g1"
    if $has_code && !$has_lines;
  my $section = '';
  # In groups, so that no command line grows too long.
  while (my @group = splice(@with_relocs, 0, 500)) {
    for (run_lines("${tools}objdump", '-r', '-w', (map { ('-j', $_) } @group), $obj)) {
      if (/^RELOCATION RECORDS FOR \[(.*)\]:/) { $section = $1; next }
      if (/^([0-9a-f]+)\s+(\S+)\s+(\S+)$/) {
        push @relocs, [$obj, $section, hex($1), $3];
        $symbols{$3} = 1;
      }
    }
  }
}
for my $obj (keys %functions) {
  for my $sec (keys %{$functions{$obj}}) {
    $functions{$obj}{$sec} = [sort { $a->[0] <=> $b->[0] } @{$functions{$obj}{$sec}}];
  }
}

# Every symbol demangled, by one c++filt.
my %plain;
{
  my @names = sort keys %symbols;
  my $list = "/tmp/tndl-fs-calls-$$.txt";
  open(my $out, '>', $list) or die "$list: $!\n";
  print $out map { (s/^(__imp_|\.refptr\.)//r) . "\n" } @names;
  close $out;
  my @demangled = run_lines('sh', '-c', "${tools}c++filt <'$list'");
  unlink $list;
  @plain{@names} = @demangled;
}

# The function symbol whose code holds a place of a section, or the section's own name.
sub function_at {
  my ($obj, $sec, $offset) = @_;
  my $list = $functions{$obj}{$sec} // [];
  my $found;
  for my $f (@$list) {
    last if $f->[0] > $offset;
    $found = $f->[1];
  }
  return $found // ($sec =~ /^\.text\$(.+)$/ ? $1 : $sec);
}

# A function's name as an allowance names it: qualified, without parameters, clone suffixes
# or return type; a lambda's (or a local class's) is its enclosing function's.
sub function_name {
  my $n = shift;
  $n =~ s/ \[clone [^\]]*\]//g;
  $n =~ s/\[abi:[^\]]*\]//g;
  $n =~ s/\(anonymous namespace\)/\x01/g;
  my @operators;
  $n =~ s/(operator\s*(?:\(\)|<<=|>>=|<=>|<<|>>|<=|>=|->\*|->|<|>))/push(@operators, $1); "\x02" . $#operators . "\x03"/ge;
  # A lambda's function is the one that encloses it: the name before its first {lambda...}
  # (which may stand in a template's arguments: std::function's invoker of it).
  if ($n =~ s/::\{(lambda|unnamed type).*$//) {
    1 while $n =~ s/\([^()]*\)//;
    1 while $n =~ s/<[^<>]*>//;
    $n =~ s/^.*?([A-Za-z0-9_:~\x01\x02\x03]+)$/$1/;
  }
  1 while $n =~ s/\([^()]*\)//;
  1 while $n =~ s/<[^<>]*>//;
  $n =~ s/\s*(const|volatile|&|&&|noexcept)\s*$//g for 1 .. 3;
  # A template function's return type, before the name.
  $n =~ s/^.*\s(?=\S+$)// unless $n =~ /operator\s+\S+$/;
  $n =~ s/\x01/(anonymous namespace)/g;
  $n =~ s/\x02(\d+)\x03/$operators[$1]/g;
  return $n;
}

# The chain of inlined functions at places of one section of an object, innermost first:
# [function, file, line] each, from addr2line.
my %frames;  # "<obj>|<section>|<offset>" => [frames]
sub read_frames {
  my ($obj, $sec, @offsets) = @_;
  my @todo = grep { !exists $frames{"$obj|$sec|$_"} } @offsets;
  return unless @todo;
  my @lines = run_lines("${tools}addr2line", '-a', '-f', '-i', '-C', '-e', $obj, '-j', $sec,
                        map { sprintf('0x%x', $_) } @todo);
  my ($at, $function);
  for my $line (@lines) {
    if ($line =~ /^0x([0-9a-f]+)$/) {
      $at = hex($1);
      $frames{"$obj|$sec|$at"} = [];
      $function = undef;
    } elsif (!defined $function) {
      $function = $line;
    } else {
      my ($file, $number) = $line =~ /^(.*):(\d+|\?)(?: \(discriminator \d+\))?$/ ? ($1, $2) : ($line, '?');
      push @{$frames{"$obj|$sec|$at"}}, [$function, $file, $number];
      $function = undef;
    }
  }
}

# Where a path of the line table lies below src/tndl: "tndl/..." or undef.
sub below_src {
  my $file = shift;
  return $file =~ m{^(?:.*/)?src/(tndl/[^/].*)$} ? $1 : undef;
}
sub checked {
  my $rel = shift;
  return $rel !~ m{^tndl/proto/files/} && $rel !~ m{_test\.cpp$} && $rel !~ m{/testing/};
}

# Who makes a call at a place of the code, from the chain of functions inlined there (innermost
# first). The innermost function that lies below src/tndl wrote the call: when it is the file
# layer's (its code inlined into another function), the call is the door's. Otherwise the call
# belongs to the function whose code holds it: the innermost function of the chain written in
# the same file as the function that holds the code (a static helper inlined into its caller is
# itself; a function of a header or of another file of the unity batch, inlined, counts as the
# caller's, and the report says through which). Going by the holder's file keeps the answer
# where the compiler moved a load of a called function's address into the code of a function
# it inlined. Returns (path, function, line, call, through) or the empty list: the place is the
# file layer's, or a test's; (undef) when no function of the chain lies below src/tndl.
sub attribute {
  my ($chain, $call, $obj, $sec, $offset) = @_;
  my @src = grep { defined below_src($chain->[$_][1]) } 0 .. $#$chain;
  return (undef) unless @src;
  my $i = $src[0];
  return () unless checked(below_src($chain->[$i][1]));
  # std::filesystem::exists, inlined, calls status: the call is named as written.
  if ($i > 0) {
    my $named = call_of('', $chain->[$i - 1][0]);
    $call = $named if defined $named;
  }
  my $holder_file = $chain->[-1][1];
  my ($j) = grep { $chain->[$_][1] eq $holder_file } @src;
  $j //= $i;
  my $rel = below_src($chain->[$j][1]);
  return () unless checked($rel);
  # A lambda's (or a function object's) call is its enclosing function's: the next function out
  # in the chain, or the one named by the symbol that holds the code.
  my $function = $chain->[$j][0];
  my $k = $j;
  while ($function =~ /^operator\(\)/ && ++$k <= $#$chain) {
    $function = $chain->[$k][0] if defined below_src($chain->[$k][1]);
  }
  if ($function eq '??' || $function =~ /^operator\(\)/) {  # no name in the line table
    my $holder = function_at($obj, $sec, $offset);
    $function = $plain{$holder} // $holder;
  }
  my $through = '';
  if ($i != $j) {
    my $inner = function_name($chain->[$i][0]);
    $through = "$inner (src/" . below_src($chain->[$i][1]) . ":$chain->[$i][2])";
  }
  return ($rel, function_name($function), $chain->[$j][2], $call, $through);
}

my %found;     # "<path>|<function>|<call>" => {lines => [...], through => {...}}
sub found {
  my ($rel, $function, $line, $call, $through) = @_;
  my $f = $found{"$rel|$function|$call"} //= { lines => [], through => {} };
  push @{$f->{lines}}, $line;
  $f->{through}{$through} = 1 if $through ne '';
}

my %reached;   # a function of a system header => the file-system call it reaches
my %done;      # relocations already looked at
for (;;) {
  my %todo;  # "<obj>|<section>" => {offset => [call, ...]}
  for my $r (@relocs) {
    my ($obj, $sec, $offset, $sym) = @$r;
    my $call = call_of($sym, $plain{$sym} // $sym) // $reached{$sym};
    next unless defined $call;
    next if $done{"$obj|$sec|$offset|$sym"}++;
    if (!$code{$obj}{$sec}) {
      # Data that holds the address of a file-system call: no function makes it.
      push @failures, "$obj: the data $sec holds the address of $call, a file-system call: call it in a function of the file layer";
      next;
    }
    push @{$todo{"$obj|$sec"}{$offset}}, $call;
  }
  last unless %todo;
  my $more = 0;
  for my $os (sort keys %todo) {
    my ($obj, $sec) = split(/\|/, $os, 2);
    my @offsets = sort { $a <=> $b } keys %{$todo{$os}};
    read_frames($obj, $sec, @offsets);
    for my $offset (@offsets) {
      my $chain = $frames{"$obj|$sec|$offset"} // [];
      for my $call (@{$todo{$os}{$offset}}) {
        my @at = attribute($chain, $call, $obj, $sec, $offset);
        if (@at == 1) {
          # Code of a system header alone: the function that holds it reaches the call.
          my $holder = function_at($obj, $sec, $offset);
          if (!exists $reached{$holder}) {
            $reached{$holder} = $call;
            $more = 1;
          }
        } elsif (@at) {
          found(@at);
        }
      }
    }
  }
  last unless $more;
}

# The door's scopes of this process's rights (OwnRights, ProgramFolderRights) take them in
# their constructors, out of line in the door: a call of one is a relocation like any other.
# In the object that defines them, though, the compiler may inline them into the functions of
# other files compiled with it; there, every place of the code is looked at, and one inside an
# inlined constructor counts as its call by the functions around it.
for my $obj (@objects) {
  next unless grep { (call_of($_, $plain{$_} // '') // '') =~ /Rights$/ } @{$defined{$obj} // []};
  my %offsets;
  for my $r (@relocs) {
    my ($o, $sec, $offset) = @$r;
    $offsets{$sec}{$offset} = 1 if $o eq $obj && $code{$obj}{$sec};
  }
  for my $sec (sort keys %offsets) {
    my @offsets = sort { $a <=> $b } keys %{$offsets{$sec}};
    read_frames($obj, $sec, @offsets);
    for my $offset (@offsets) {
      my $chain = $frames{"$obj|$sec|$offset"} // [];
      for my $i (0 .. $#$chain - 1) {
        my ($scope) = function_name($chain->[$i][0]) =~ /(?:^|::)(OwnRights|ProgramFolderRights)$/;
        next unless defined $scope;
        my @outer = @$chain[$i + 1 .. $#$chain];
        my @at = attribute(\@outer, $scope, $obj, $sec, $offset);
        found(@at) if @at > 1;
        last;
      }
    }
  }
}

# --- what the objects cannot show: calls by name, files read by flag ------------------------------

# The file's text without its comments, as tokens: [kind, text, line], kind "s" a literal's
# text (without prefix and quotes), "w" a word, "o" anything else.
sub tokens {
  my $text = shift;
  my @out;
  my $line = 1;
  pos($text) = 0;
  my $len = length $text;
  while (pos($text) < $len) {
    if ($text =~ /\G\n/gc) { $line++; next }
    if ($text =~ /\G[ \t\r\f\v]+/gc) { next }
    if ($text =~ /\G\\\n/gc) { $line++; next }
    if ($text =~ m{\G//[^\n]*}gc) { next }
    if ($text =~ m{\G/\*(.*?)\*/}gcs) { $line += ($1 =~ tr/\n//); next }
    if ($text =~ m{\G/\*}gc) { last }  # an unclosed comment ends the file
    if ($text =~ /\G(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(/gc) {
      my $end = ")$1\"";
      my $start = pos($text);
      my $at = index($text, $end, $start);
      $at = $len if $at < 0;
      my $body = substr($text, $start, $at - $start);
      push @out, ['s', $body, $line];
      $line += ($body =~ tr/\n//);
      pos($text) = $at + length($end) > $len ? $len : $at + length($end);
      next;
    }
    if ($text =~ /\G(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"?/gcs) {
      my $body = $1;
      push @out, ['s', $body, $line];
      $line += ($body =~ tr/\n//);
      next;
    }
    if ($text =~ /\G(?:u8|u|U|L)?'((?:[^'\\\n]|\\.)*)'?/gcs) { next }
    if ($text =~ /\G[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*/gc) { next }
    if ($text =~ /\G\.[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*/gc) { next }
    if ($text =~ /\G([A-Za-z_][A-Za-z0-9_]*)/gc) { push @out, ['w', $1, $line]; next }
    $text =~ /\G./gcs;
    push @out, ['o', '', $line];
  }
  return @out;
}

my $named_re = qr/(?<![A-Za-z0-9_])(?:$text_name|LR_LOADFROMFILE)(?![A-Za-z0-9_])/;
my @texts;
find({ no_chdir => 1, wanted => sub {
  return unless -f $_ && /\.(cpp|hpp|h)$/;
  my $rel = substr($_, length($src) + 1);
  push @texts, $rel if $rel =~ m{^tndl/} && checked($rel);
} }, "$src/tndl") if -d "$src/tndl";
for my $rel (sort @texts) {
  open(my $in, '<', "$src/$rel") or die "$src/$rel: $!\n";
  local $/;
  my $text = <$in>;
  close $in;
  next unless $text =~ $named_re;
  for my $t (tokens($text)) {
    my ($kind, $word, $line) = @$t;
    if ($kind eq 's' && $word =~ $text_name_re) {
      push @failures, "src/$rel:$line: \"$word\" names a file-system call as text, to be called by its name (GetProcAddress): only the file layer (src/tndl/proto/files/) may call it";
    } elsif ($kind eq 'w' && $word eq 'LR_LOADFROMFILE') {
      push @failures, "src/$rel:$line: LR_LOADFROMFILE reads a picture from a file: only the file layer (src/tndl/proto/files/) may read a file";
    }
  }
}

# --- the verdict -------------------------------------------------------------------------------

for my $key (sort keys %found) {
  next if exists $allowed{$key};
  my ($rel, $function, $call) = split(/\|/, $key);
  my %seen;
  my @lines = grep { !$seen{$_}++ } sort { ($a eq '?' ? 0 : $a) <=> ($b eq '?' ? 0 : $b) }
    @{$found{$key}{lines}};
  my $where = "src/$rel:" . join(',', @lines) . ": $function: $call";
  my @through = sort keys %{$found{$key}{through}};
  $where .= ' (through ' . join(', ', @through) . ')' if @through;
  if ($call eq 'OwnRights' || $call eq 'ProgramFolderRights') {
    push @failures, "$where takes this process's full rights outside the file layer: name the function, the call and why only administrators may change its place in $allowed_name";
  } else {
    push @failures, "$where touches the file system outside the file layer: go through the door (src/tndl/proto/files/door.hpp), or name the function, the call and why it is safe in $allowed_name";
  }
}
for my $key (sort { $allowed{$a} <=> $allowed{$b} } keys %allowed) {
  next if exists $found{$key};
  my ($rel, $function, $call) = split(/\|/, $key);
  push @failures, "$allowed_name:$allowed{$key}: src/$rel | $function | $call is called no more: take the line out";
}

cache_prune();
if (@failures) {
  print STDERR scalar(@failures) . " file-system call(s) outside the file layer not named as safe, or line(s) of $allowed_name wrong:\n";
  print STDERR "  $_\n" for @failures;
  exit 1;
}
my $calls = keys %found;
print "the file-system calls of " . scalar(@objects) . " objects and " . scalar(@texts)
  . " files lie in the file layer, or are among the $calls named as safe\n";
exit 0;
