#include "quillpost/host/config/records.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace quillpost {
namespace {

TEST(Proxy, RedactedFormHidesCredentials) {
  const Proxy with_auth{"socks5", "proxy.example", "1080", std::pair{"alice", "s3cret"}};
  EXPECT_EQ(with_auth.str_redacted(), "socks5://***:***@proxy.example:1080");
  EXPECT_EQ(to_text(with_auth), with_auth.str_redacted());
  EXPECT_EQ((Proxy{"http", "h", "3128", std::nullopt}).str_redacted(), "http://h:3128");
}

TEST(Proxy, EqualityIncludesCredentials) {
  const Proxy a{"http", "h", "3128", std::pair{"u", "one"}};
  Proxy b = a;
  EXPECT_EQ(a, b);
  b.auth->second = "two";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.str_redacted(), b.str_redacted());
}

TEST(ParamMap, KeepsFirstPositionOfARepeatedKey) {
  ParamMap m;
  m.set("a", "1");
  m.set("B", "2");
  m.set("a", "3");
  m.set("b", "4");
  EXPECT_EQ(m.to_text(), "{'a': '3', 'B': '2', 'b': '4'}");
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), "3");
  EXPECT_EQ(m.find("c"), nullptr);
}

TEST(RuntimeConfig, FieldListCoversEveryFieldOnce) {
  std::set<std::string_view> names;
  std::size_t count = 0;
  for_each_config_field([&](const auto& field) {
    names.insert(field.name);
    ++count;
  });
  EXPECT_EQ(count, 42u);
  EXPECT_EQ(names.size(), count);
  // Every member is reachable through the list: set each one and compare with
  // a default record; a field missing from the list would stay equal.
  RuntimeConfig all;
  for_each_config_field([&](const auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    all.*field.member = T{};
  });
  RuntimeConfig none;
  none.base_dir = std::string{};
  EXPECT_NE(all, none);
  for_each_config_field([&](const auto& field) {
    RuntimeConfig copy = all;
    copy.*field.member = std::nullopt;
    EXPECT_NE(copy, all) << field.name;
  });
}

TEST(RuntimeConfig, SetFieldByNameChecksTheKind) {
  RuntimeConfig c;
  EXPECT_TRUE(set_config_field(c, "web_interface_port", ConfigValue{std::int64_t{9000}}));
  EXPECT_EQ(c.web_interface_port, 9000);
  EXPECT_TRUE(set_config_field(c, "proxy", ConfigValue{ProxySetting{NoProxy{}}}));
  EXPECT_TRUE(std::holds_alternative<NoProxy>(*c.proxy));
  EXPECT_FALSE(set_config_field(c, "no_such_field", ConfigValue{true}));
  EXPECT_THROW(set_config_field(c, "headless", ConfigValue{std::string("yes")}),
               std::invalid_argument);
}

TEST(RuntimeConfig, TextFormMasksSecrets) {
  RuntimeConfig c;
  c.password = "hunter2";
  c.client_key = "ck-123";
  c.proxy = Proxy{"http", "h", "1", std::pair{"u", "pw"}};
  const std::string text = c.to_text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("ck-123"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_NE(text.find("password='*******'"), std::string::npos);
  EXPECT_NE(text.find("base_dir=None"), std::string::npos);
}

TEST(GuiLogEvent, NamesRoundTrip) {
  for (auto e : {GuiLogEvent::APP_STARTING, GuiLogEvent::CLIENT_DISCONNECTED,
                 GuiLogEvent::COMMAND_LINE_CREDENTIALS_FAIL}) {
    EXPECT_EQ(gui_log_event_from_name(name(e)), e);
  }
  EXPECT_EQ(gui_log_event_from_name("NOT_A_MEMBER"), std::nullopt);
}

TEST(ExitCodes, OkIsZeroAndAllDistinct) {
  const ExitCodes all[] = {ExitCodes::OK,
                           ExitCodes::BAD_COMMAND_LINE_ARGUMENTS,
                           ExitCodes::BAD_CONFIG_ERROR,
                           ExitCodes::APP_SETTINGS_DIR_PERMISSION_ERROR,
                           ExitCodes::APP_SETTINGS_DIR_NOT_FOUND,
                           ExitCodes::APP_SETTINGS_DIR_ERROR,
                           ExitCodes::APP_CACERT_FILE_NOT_FOUND,
                           ExitCodes::APP_CACERT_FILE_PERMISSION_ERROR,
                           ExitCodes::APP_CACERT_FILE_ERROR,
                           ExitCodes::APP_PATHS_ERROR,
                           ExitCodes::APP_LOGGING_PERMISSIONS_ERROR,
                           ExitCodes::APP_LOGGING_ERROR,
                           ExitCodes::CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE,
                           ExitCodes::START_MUTEX};
  std::set<int> values;
  for (auto c : all) {
    values.insert(value(c));
    EXPECT_NE(name(c), "UNKNOWN");
  }
  EXPECT_EQ(values.size(), std::size(all));
  EXPECT_EQ(value(ExitCodes::OK), 0);
}

}  // namespace
}  // namespace quillpost
