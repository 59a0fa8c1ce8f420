// The records and codes that the launcher, the client and the host share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quillpost/host/base/text.h"

namespace quillpost {

// A proxy to reach the network through. `port` is kept as the user gave it.
struct Proxy {
  std::string type;  // "http", "socks4" or "socks5"
  std::string host;
  std::string port;
  std::optional<std::pair<std::string, std::string>> auth;  // (user name, password)

  // The proxy with its credentials hidden, for logs and messages:
  // "socks5://***:***@proxy.example:1080" or "http://proxy.example:3128".
  std::string str_redacted() const;
  // The text form of a proxy is always the redacted one, so a proxy can be
  // logged anywhere without leaking its credentials.
  std::string to_text() const { return str_redacted(); }

  // Compares every field, credentials included.
  bool operator==(const Proxy&) const = default;
};

// The configuration's explicit "no proxy, and forget stored proxy settings".
struct NoProxy {
  std::string to_text() const { return "False"; }
  bool operator==(const NoProxy&) const = default;
};

using ProxySetting = std::variant<NoProxy, Proxy>;

// A retry policy of the printing back end: {"delay": ..., "count": ...}.
struct RetrySetting {
  std::int64_t delay = 0;
  std::int64_t count = 0;
  std::string to_text() const;
  bool operator==(const RetrySetting&) const = default;
};

// Insertion-ordered key=value pairs sent along with service discovery.
struct ParamMap {
  std::vector<std::pair<std::string, std::string>> items;

  // Sets `key`; a key already present keeps its position and takes the value.
  void set(const std::string& key, const std::string& value);
  const std::string* find(std::string_view key) const;
  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  std::string to_text() const;
  bool operator==(const ParamMap&) const = default;
};

// A fixed server address that replaces the one service discovery answers.
// Either part may be unset: (None, None) means no override.
struct ServerAddress {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::string to_text() const;
  bool operator==(const ServerAddress&) const = default;
};

// Every runtime setting. An unset field (nullopt) means "this layer says nothing".
struct RuntimeConfig {
  std::optional<std::string> base_dir;
  std::optional<bool> base_dir_create;
  std::optional<bool> scales_enabled;
  std::optional<bool> remove_scales_support;
  std::optional<bool> startup_mutex;
  std::optional<bool> headless;
  std::optional<bool> disable_systray;
  std::optional<bool> shutdown_on_sigint;
  std::optional<bool> send_crash_report;
  std::optional<std::string> computer;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> client_key;
  std::optional<ProxySetting> proxy;
  std::optional<std::int64_t> computer_id;
  std::optional<bool> web_interface;
  std::optional<std::int64_t> web_interface_port;
  std::optional<std::string> web_interface_listen;
  std::optional<bool> web_interface_shutdown;
  std::optional<bool> ssl_verify;
  std::optional<std::int64_t> max_http_redirects;
  std::optional<std::string> config_file;
  std::optional<bool> config_file_using_default;
  std::optional<bool> retain_printjobs;
  std::optional<bool> disable_printer_removal;
  // Print documents that skip the printing system's filters (raw, printer
  // commands); only the configuration file sets it.
  std::optional<bool> allow_raw_printing;
  // How long a print job's download is tried again through an outage, in
  // minutes; only the configuration file sets it.
  std::optional<std::int64_t> download_retry_minutes;
  // The serial scales ("PATH BAUD FRAMING PROTOCOL; ..."), and the root under
  // which HID scales are looked for ("/": the system's /sys and /dev); only
  // the configuration file sets them.
  std::optional<std::string> serial_scales;
  std::optional<std::string> scales_device_root;
  std::optional<RetrySetting> win32_error_3012_retry;
  std::optional<bool> ntp_check;
  // Time servers the clock check asks ("host" or "host:port", separated by
  // commas or blanks); only the configuration file sets it. Unset: none.
  std::optional<std::string> ntp_servers;
  std::optional<std::string> server_protocol_logfile;
  std::optional<ParamMap> service_discovery_params;
  std::optional<ServerAddress> override_server_address;
  std::optional<RetrySetting> win32_print_retry;
  std::optional<bool> log_all;
  std::optional<std::string> cacert_file;
  std::optional<bool> use_windows_system_certs;
  std::optional<std::string> http_engine;
  std::optional<bool> high_dpi_gui;
  // The service's base URL ("https://print.example.com"); unset: the build's.
  std::optional<std::string> service_url;

  // "RuntimeConfig(base_dir=None, ...)" with secrets masked.
  std::string to_text() const;
  bool operator==(const RuntimeConfig&) const = default;
};

// One field of RuntimeConfig: its name and where it lives.
template <typename T>
struct ConfigField {
  using value_type = T;
  std::string_view name;
  std::optional<T> RuntimeConfig::*member;
};

// The fields of RuntimeConfig in declared order. Everything that walks a
// RuntimeConfig field by field (layering, the file reader, the text form)
// goes through this one list.
inline constexpr auto runtime_config_fields = std::make_tuple(
    ConfigField<std::string>{"base_dir", &RuntimeConfig::base_dir},
    ConfigField<bool>{"base_dir_create", &RuntimeConfig::base_dir_create},
    ConfigField<bool>{"scales_enabled", &RuntimeConfig::scales_enabled},
    ConfigField<bool>{"remove_scales_support", &RuntimeConfig::remove_scales_support},
    ConfigField<bool>{"startup_mutex", &RuntimeConfig::startup_mutex},
    ConfigField<bool>{"headless", &RuntimeConfig::headless},
    ConfigField<bool>{"disable_systray", &RuntimeConfig::disable_systray},
    ConfigField<bool>{"shutdown_on_sigint", &RuntimeConfig::shutdown_on_sigint},
    ConfigField<bool>{"send_crash_report", &RuntimeConfig::send_crash_report},
    ConfigField<std::string>{"computer", &RuntimeConfig::computer},
    ConfigField<std::string>{"email", &RuntimeConfig::email},
    ConfigField<std::string>{"password", &RuntimeConfig::password},
    ConfigField<std::string>{"client_key", &RuntimeConfig::client_key},
    ConfigField<ProxySetting>{"proxy", &RuntimeConfig::proxy},
    ConfigField<std::int64_t>{"computer_id", &RuntimeConfig::computer_id},
    ConfigField<bool>{"web_interface", &RuntimeConfig::web_interface},
    ConfigField<std::int64_t>{"web_interface_port", &RuntimeConfig::web_interface_port},
    ConfigField<std::string>{"web_interface_listen", &RuntimeConfig::web_interface_listen},
    ConfigField<bool>{"web_interface_shutdown", &RuntimeConfig::web_interface_shutdown},
    ConfigField<bool>{"ssl_verify", &RuntimeConfig::ssl_verify},
    ConfigField<std::int64_t>{"max_http_redirects", &RuntimeConfig::max_http_redirects},
    ConfigField<std::string>{"config_file", &RuntimeConfig::config_file},
    ConfigField<bool>{"config_file_using_default", &RuntimeConfig::config_file_using_default},
    ConfigField<bool>{"retain_printjobs", &RuntimeConfig::retain_printjobs},
    ConfigField<bool>{"disable_printer_removal", &RuntimeConfig::disable_printer_removal},
    ConfigField<bool>{"allow_raw_printing", &RuntimeConfig::allow_raw_printing},
    ConfigField<std::int64_t>{"download_retry_minutes", &RuntimeConfig::download_retry_minutes},
    ConfigField<std::string>{"serial_scales", &RuntimeConfig::serial_scales},
    ConfigField<std::string>{"scales_device_root", &RuntimeConfig::scales_device_root},
    ConfigField<RetrySetting>{"win32_error_3012_retry", &RuntimeConfig::win32_error_3012_retry},
    ConfigField<bool>{"ntp_check", &RuntimeConfig::ntp_check},
    ConfigField<std::string>{"ntp_servers", &RuntimeConfig::ntp_servers},
    ConfigField<std::string>{"server_protocol_logfile", &RuntimeConfig::server_protocol_logfile},
    ConfigField<ParamMap>{"service_discovery_params", &RuntimeConfig::service_discovery_params},
    ConfigField<ServerAddress>{"override_server_address", &RuntimeConfig::override_server_address},
    ConfigField<RetrySetting>{"win32_print_retry", &RuntimeConfig::win32_print_retry},
    ConfigField<bool>{"log_all", &RuntimeConfig::log_all},
    ConfigField<std::string>{"cacert_file", &RuntimeConfig::cacert_file},
    ConfigField<bool>{"use_windows_system_certs", &RuntimeConfig::use_windows_system_certs},
    ConfigField<std::string>{"http_engine", &RuntimeConfig::http_engine},
    ConfigField<bool>{"high_dpi_gui", &RuntimeConfig::high_dpi_gui},
    ConfigField<std::string>{"service_url", &RuntimeConfig::service_url});

// Calls `f(field)` for every field descriptor, in declared order.
template <typename F>
void for_each_config_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, runtime_config_fields);
}

// Fields whose values are secrets: shown only as a run of "*" as long as the value.
bool is_secret_config_field(std::string_view name);

// Any value a RuntimeConfig field can hold, for building records from names.
using ConfigValue = std::variant<bool, std::int64_t, std::string, ProxySetting, RetrySetting,
                                 ParamMap, ServerAddress>;

// Sets the field called `name` to `value`. Returns false when `name` is not a
// field; throws std::invalid_argument when the value has the wrong kind.
bool set_config_field(RuntimeConfig& config, std::string_view name, const ConfigValue& value);

// The HTTP settings that the application's requests use.
struct HttpConfig {
  std::string engine = "requests";  // "requests" or "pycurl"
  std::optional<Proxy> proxy;       // unset: no proxy
  bool ssl_verify = true;
  std::optional<std::string> cacert_file;  // CA store in PEM format; unset: the system's
  std::int64_t max_http_redirects = 1;

  std::string to_text() const;
  bool operator==(const HttpConfig&) const = default;
};

// Facts about the machine, the system and the process, gathered once at start.
struct SystemInfo {
  std::optional<std::string> hostname;
  std::optional<std::string> username;
  std::optional<std::string> system;  // "Linux", "Darwin", "Windows", ...
  std::optional<std::vector<std::string>> system_version;
  std::optional<std::string> platform;
  std::optional<std::string> machine;
  std::optional<std::string> python_implementation;  // the hosting runtime's name
  std::optional<std::string> python_version;         // and its version
  std::optional<std::pair<std::string, std::string>> platform_architecture;
  std::string client_started;  // UTC, "YYYY-MM-DD HH:MM:SS[.ffffff]"
  std::int64_t pid = 0;

  std::string to_text() const;
  bool operator==(const SystemInfo&) const = default;
};

// Process exit codes. 1 is left to uncaught failures, 128+n to signals.
enum class ExitCodes : int {
  OK = 0,
  BAD_COMMAND_LINE_ARGUMENTS = 2,
  BAD_CONFIG_ERROR = 3,
  APP_SETTINGS_DIR_PERMISSION_ERROR = 10,
  APP_SETTINGS_DIR_NOT_FOUND = 11,
  APP_SETTINGS_DIR_ERROR = 12,
  APP_CACERT_FILE_NOT_FOUND = 13,
  APP_CACERT_FILE_PERMISSION_ERROR = 14,
  APP_CACERT_FILE_ERROR = 15,
  APP_PATHS_ERROR = 16,
  APP_LOGGING_PERMISSIONS_ERROR = 17,
  APP_LOGGING_ERROR = 18,
  CLIENT_DISCONNECT_NO_RECOVERY_POSSIBLE = 20,
  START_MUTEX = 21,
};

constexpr int value(ExitCodes code) {
  return static_cast<int>(code);
}
std::string_view name(ExitCodes code);

// Codes of the entries in the GUI log.
enum class GuiLogEvent {
  APP_STARTING,
  APP_STARTING_ERROR,
  COMMAND_LINE_CREDENTIALS_FAIL,
  INITIAL_SIGINT,
  INITIAL_SIGTERM,
  APP_CLOSE,
  APP_CLOSE_WITH_ERROR,
  CLIENT_FINDING_SERVER,
  CLIENT_CONNECTING,
  CLIENT_CONNECTED,
  CLIENT_HANDSHAKED,
  CLIENT_DISCONNECTED,
  CLOCK_OFFSET,  // the computer's clock is far from the service's or a time server's
  CRASH_REPORT,  // a report of the last run's crash: kept or sent
};

std::string_view name(GuiLogEvent event);
// The member called `name`, or nullopt when there is none.
std::optional<GuiLogEvent> gui_log_event_from_name(std::string_view name);

// One entry of the GUI log.
struct GuiLog {
  GuiLogEvent event;
  std::string message;
  std::string to_text() const;
  bool operator==(const GuiLog&) const = default;
};

}  // namespace quillpost
