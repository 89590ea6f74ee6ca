// The read-me and the user guide that setup writes beside the program.

#include "tndl/app/setup/install.hpp"

namespace tndl::app::setup {
namespace {

constexpr std::string_view kReadme = R"(# Tandrel

One keyboard and mouse for every PC in the office. Push the cursor off the edge of a screen
and it goes on on the next PC; copied text and files follow it, windows move between PCs,
and phones work as remotes.

- Start: "Tandrel" in the Start menu, or the icon next to the clock.
- Settings: open Tandrel and choose Settings. They are kept in %APPDATA%\Tandrel.
- Remove: Settings > Apps > Tandrel > Uninstall.

Tandrel talks to the other PCs of the office on TCP 47322 and UDP 47321, on Private and
Domain networks only; everything is encrypted with the office key.
)";

constexpr std::string_view kUserGuide = R"(# Tandrel user guide

## The first PC
Open Tandrel on the PC with your keyboard and mouse and choose "Create a new office key".
This PC becomes the main PC.

## Every other PC
Install Tandrel there too. On the main PC choose Settings > Add a PC with a code; type the
6-digit code it shows on the new PC.

## The desk
On the main PC, drag the PCs on the desk until they stand the way the real screens stand.
Then push the mouse over the edge of a screen to reach the next PC.

## Copy, paste and files
Copy on one PC and paste on another. Drag files onto another PC's screen to send them;
received files land in Downloads\Tandrel.

## The lock screen
With the agent service (an install option) the main PC can unlock the other PCs, sign in
after a restart and answer their "Do you want to allow..." questions.

## Removing it
Settings > Apps > Tandrel > Uninstall. Your settings stay unless you ask setup to delete them.
)";

}  // namespace

std::vector<Document> program_documents() {
  return {{"README.md", std::string(kReadme)}, {"USER-GUIDE.md", std::string(kUserGuide)}};
}

}  // namespace tndl::app::setup
