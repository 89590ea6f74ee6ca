// The service cycle under Wine: a service created, reconfigured over an existing one (new
// command line, same name), read back and deleted; and the registry's uninstall entry values
// in the 64-bit view. (Starting needs the program's own service role: a program that is no
// service makes the start fail, which the install then reports.)

#include <windows.h>

#include <gtest/gtest.h>

#include "tndl/win/setup/registry.hpp"
#include "tndl/win/setup/service.hpp"

namespace tndl::win {
namespace {

constexpr const char* kTestService = "Tandrel-Test-Service";

TEST(ServiceTest, CreateReconfigureReadAndDelete) {
  (void)delete_service(kTestService);
  EXPECT_FALSE(service_command_line(kTestService));
  const ServiceSpec first{kTestService, "Tandrel Test", "A test.", "\"C:\\nowhere\\one.exe\" --service"};
  // The program does not exist: the start fails, the service stays configured.
  EXPECT_FALSE(install_service(first));
  EXPECT_EQ(service_command_line(kTestService), first.command_line);
  ServiceSpec second = first;
  second.command_line = "\"C:\\nowhere\\two.exe\" --service";
  EXPECT_FALSE(install_service(second));
  EXPECT_EQ(service_command_line(kTestService), second.command_line);
  EXPECT_TRUE(delete_service(kTestService));
  EXPECT_FALSE(service_command_line(kTestService));
  EXPECT_TRUE(delete_service(kTestService)) << "a missing service is nothing to delete";
}

TEST(RegistryTest, ValuesKeepTheirTypesAndOtherValuesStay) {
  const std::string key = "SOFTWARE\\Tandrel-Test-Key";
  delete_reg_key(key);
  ASSERT_TRUE(write_reg_values(key, {{"Other", std::string("keep")}}));
  ASSERT_TRUE(write_reg_values(key, {{"Text", std::string("Grüße")}, {"Number", std::uint32_t{7}}, {"Empty", std::string()}}));
  EXPECT_EQ(read_reg_string(key, "Text"), "Grüße");
  EXPECT_EQ(read_reg_string(key, "Other"), "keep");
  EXPECT_EQ(read_reg_string(key, "Empty"), std::nullopt) << "an empty text counts as none";
  EXPECT_EQ(read_reg_dword(key, "Number"), 7u);
  EXPECT_EQ(read_reg_string(key, "Number"), std::nullopt) << "a number is no text";
  EXPECT_EQ(read_reg_dword(key, "Text"), std::nullopt) << "a text is no choice";
  delete_reg_key(key);
  EXPECT_FALSE(read_reg_value(key, "Text"));
}

}  // namespace
}  // namespace tndl::win
