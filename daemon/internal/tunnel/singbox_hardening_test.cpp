/*
 * Table tests for the removal of unsafe engine settings, for isInsideFolder and for the controller
 * injection, which applies the same removal before it sets the controller. Each removal case gives
 * an input configuration, the expected result and the field names that must be logged, in removal
 * order. A memory logger captures the entries, so the tests can check both what was removed and
 * that each warning names only the field. The origin tests read the build's origin list through
 * controllerOrigins.
 */
#include "tunnel/singbox_hardening.h"

#include <gtest/gtest.h>

#include "testdata/golden.h"
#include "tunnel/singbox_controller.h"

namespace korvald::tunnel {
namespace {

using nlohmann::json;
using Entries = std::vector<logging::MemorySink::Entry>;

// An absolute path under POSIX rules, so isInsideFolder accepts it as the folder.
const std::string kFolder = "/ProgramData/korvald";

// out is null when the configuration must come back unchanged. fields lists the logged names in
// removal order, and its size is the expected return value.
struct RemovalCase {
  const char* name;
  const char* in;
  const char* out;
  std::vector<std::string> fields;
};

TEST(RemoveUnsafeFields, Table) {
  // Notable cases: a second spelling of path that lies outside removes the whole cache_file even
  // though the first lies inside. "yes" is not false, so that cache file counts as on. Members of
  // the wrong JSON kind are left alone because a "[]" step only walks arrays. Under "any letter
  // case" the output keeps the caller's spellings, while the logged names use the rule's.
  const RemovalCase cases[] = {
      {"log output", R"({"log":{"level":"info","output":"/x.log"}})", R"({"log":{"level":"info"}})", {"log.output"}},
      {"cache file inside stays", R"({"experimental":{"cache_file":{"enabled":true,"path":"/ProgramData/korvald/c.db"}}})",
       nullptr, {}},
      {"cache file off without path stays", R"({"experimental":{"cache_file":{"enabled":false}}})", nullptr, {}},
      {"cache file without enabled or path stays", R"({"experimental":{"cache_file":{"cache_id":"x"}}})", nullptr, {}},
      {"cache file outside", R"({"experimental":{"cache_file":{"enabled":true,"path":"/etc/c.db"}}})",
       R"({"experimental":{}})", {"experimental.cache_file"}},
      {"cache file off but outside", R"({"experimental":{"cache_file":{"enabled":false,"path":"/etc/c.db"}}})",
       R"({"experimental":{}})", {"experimental.cache_file"}},
      {"cache file relative", R"({"experimental":{"cache_file":{"enabled":true,"path":"korvald/c.db"}}})",
       R"({"experimental":{}})", {"experimental.cache_file"}},
      {"cache file enabled without path", R"({"experimental":{"cache_file":{"enabled":true}}})", R"({"experimental":{}})",
       {"experimental.cache_file"}},
      {"cache file enabled as text", R"({"experimental":{"cache_file":{"enabled":"yes"}}})", R"({"experimental":{}})",
       {"experimental.cache_file"}},
      {"cache file second spelling of path", R"({"experimental":{"cache_file":{"path":"/ProgramData/korvald/c.db","PATH":"/etc/x"}}})",
       R"({"experimental":{}})", {"experimental.cache_file"}},
      {"cache file not an object", R"({"experimental":{"cache_file":"/etc/c.db"}})", R"({"experimental":{}})",
       {"experimental.cache_file"}},
      {"web ui",
       R"({"experimental":{"clash_api":{"external_ui":"ui","external_ui_download_url":"https://e/x.zip","external_ui_download_detour":"d","secret":"s"}}})",
       R"({"experimental":{"clash_api":{"secret":"s"}}})",
       {"experimental.clash_api.external_ui", "experimental.clash_api.external_ui_download_url",
        "experimental.clash_api.external_ui_download_detour"}},
      {"old clash cache file", R"({"experimental":{"clash_api":{"cache_file":"/etc/c.db"}}})",
       R"({"experimental":{"clash_api":{}}})", {"experimental.clash_api.cache_file"}},
      {"debug listener", R"({"experimental":{"debug":{"listen":":6060","gc_percent":1}}})",
       R"({"experimental":{"debug":{"gc_percent":1}}})", {"experimental.debug.listen"}},
      {"any letter case", "{\"Log\":{\"OUTPUT\":\"/x\"},\"EXPERIMENTAL\":{\"cla\xC5\xBFh_api\":{\"External_UI\":\"u\"}}}",
       "{\"EXPERIMENTAL\":{\"cla\xC5\xBFh_api\":{}},\"Log\":{}}",
       {"log.output", "experimental.clash_api.external_ui"}},
      {"tor",
       R"({"outbounds":[{"type":"direct"},{"type":"tor","tag":"t","executable_path":"/p","extra_args":["a"],"data_directory":"/d","torrc":{"a":"b"}}]})",
       R"({"outbounds":[{"type":"direct"},{"type":"tor","tag":"t"}]})",
       {"outbounds[1].executable_path", "outbounds[1].extra_args", "outbounds[1].data_directory", "outbounds[1].torrc"}},
      {"tailscale state", R"({"endpoints":[{"type":"tailscale","state_directory":"/s"}]})",
       R"({"endpoints":[{"type":"tailscale"}]})", {"endpoints[0].state_directory"}},
      {"masquerade and acme",
       R"({"inbounds":[{"type":"hysteria2","masquerade":"file:///srv","tls":{"enabled":true,"acme":{"domain":["a"],"data_directory":"/d"}}}]})",
       R"({"inbounds":[{"type":"hysteria2","tls":{"enabled":true}}]})", {"inbounds[0].masquerade", "inbounds[0].tls.acme"}},
      {"services", R"({"services":[{"type":"derp","config_path":"/k"},{"type":"ssm-api","cache_path":"/c"}]})",
       R"({"services":[{"type":"derp"},{"type":"ssm-api"}]})", {"services[0].config_path", "services[1].cache_path"}},
      {"wrong kinds left alone", R"({"log":"x","outbounds":{"executable_path":"/p"},"experimental":[1]})", nullptr, {}},
  };
  for (const RemovalCase& c : cases) {
    // A fresh sink per case, so each case's log entries are checked alone.
    auto entries = std::make_shared<Entries>();
    json config = json::parse(c.in);
    int removed = removeUnsafeFields(golden::memoryLogger(entries), config, kFolder);
    // Compared as parsed JSON, so member order in the literals does not matter.
    EXPECT_EQ(config, json::parse(c.out ? c.out : c.in)) << c.name;
    EXPECT_EQ(removed, static_cast<int>(c.fields.size())) << c.name;
    std::vector<std::string> logged;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.level, logging::Level::Warn);
      EXPECT_EQ(e.message, "removed unsafe setting from caller configuration");
      // The entry carries two fields, the component and the field name, and the second one is the
      // name compared with c.fields.
      ASSERT_EQ(e.fields.size(), 2u) << "component and field only, never the value";
      logged.push_back(e.fields[1].value.get<std::string>());
    }
    EXPECT_EQ(logged, c.fields) << c.name;
  }
}

TEST(IsInsideFolder, Table) {
  struct Case {
    const char* path;
    const char* folder;
    bool want;
  };
  // The folder itself, with or without a trailing slash, is not inside it (the relative path is
  // "."). Components are compared, not text, so korvald2 is outside. The comparison keeps letter
  // case, so KORVALD is outside. A relative path or folder, an empty path and a ".." escape are
  // all outside. ".", an extra slash and a trailing slash on the folder normalize away.
  const Case cases[] = {
      {"/ProgramData/korvald/cache.db", "/ProgramData/korvald", true},
      {"/ProgramData/korvald/sub/./cache.db", "/ProgramData/korvald/", true},
      {"/ProgramData/korvald", "/ProgramData/korvald", false},
      {"/ProgramData/korvald/", "/ProgramData/korvald", false},
      {"/ProgramData/korvald/../x.db", "/ProgramData/korvald", false},
      {"/ProgramData/korvald2/x.db", "/ProgramData/korvald", false},
      {"/ProgramData/KORVALD/x.db", "/ProgramData/korvald", false},
      {"korvald/x.db", "/ProgramData/korvald", false},
      {"/ProgramData/korvald/x.db", "korvald", false},
      {"", "/ProgramData/korvald", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isInsideFolder(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

TEST(InjectController, ReplacesControllerKeepsOtherMembers) {
  auto entries = std::make_shared<Entries>();
  // Two top-level spellings of experimental must be refused as a duplicate member name when read,
  // not merged.
  auto out = injectController(golden::memoryLogger(entries),
                              R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1","secret":"s",
                                  "Access_Control_Allow_Origin":["*"],"access_control_allow_private_network":true}},
                                  "Experimental":{"clash_api":{"external_controller":"0.0.0.0:2","default_mode":"x"}}})",
                              40000, "fresh", {{"quillon://app"}, kFolder, {}});
  ASSERT_FALSE(out.ok()) << "the engine would merge the two spellings";
  EXPECT_EQ(out.error().message(), "configuration is not a readable JSON object: duplicate member name: \"Experimental\"");

  // With one spelling of each member, the expected result keeps the caller's Experimental and
  // Clash_API. Controller keys in any case are replaced by the exact spellings with loopback port
  // 40000, the given origin and private-network access off. Other members stay.
  out = injectController(golden::memoryLogger(entries),
                         R"({"Experimental":{"Clash_API":{"external_controller":"0.0.0.0:1","Secret":"s",
                             "Access_Control_Allow_Origin":["*"],"access_control_allow_private_network":true,
                             "default_mode":"x"}}})",
                         40000, "fresh", {{"quillon://app"}, kFolder, {}});
  ASSERT_TRUE(out.ok()) << out.error().message();
  json root = json::parse(out.value());
  // Any top-level route member in the result is left out of the comparison.
  root.erase("route");
  EXPECT_EQ(root, json::parse(R"({
      "Experimental":{"Clash_API":{"default_mode":"x","external_controller":"127.0.0.1:40000","secret":"fresh",
        "access_control_allow_origin":["quillon://app"],"access_control_allow_private_network":false}}})"));
}

TEST(InjectController, NonObjectsReplacedAndOriginsNeverOpen) {
  struct Case {
    const char* in;
    std::vector<std::string> origins;
    json want;
  };
  const Case cases[] = {
      {R"({"experimental":"x"})", {"quillon://app"}, json::array({"quillon://app"})},
      {R"({"experimental":{"clash_api":[]}})", {"*", "", "http://localhost:5173"}, json::array({"http://localhost:5173"})},
      {R"({})", {}, json::array({"https://controller.invalid"})},
      {R"({})", {"*"}, json::array({"https://controller.invalid"})},
  };
  for (const Case& c : cases) {
    auto entries = std::make_shared<Entries>();
    auto out = injectController(golden::memoryLogger(entries), c.in, 9090, "s", {c.origins, kFolder, {}});
    ASSERT_TRUE(out.ok()) << c.in;
    json clash = json::parse(out.value())["experimental"]["clash_api"];
    EXPECT_EQ(clash["access_control_allow_origin"], c.want) << c.in;
    EXPECT_EQ(clash["external_controller"], "127.0.0.1:9090");
  }
}

TEST(InjectController, UnreadableConfigurationIsAnError) {
  // Empty text, null, an array, a string and a truncated object each fail. Exactly one log entry
  // appears, the parse warning, so nothing else was removed or logged first.
  for (const char* in : {"", "null", "[]", "\"text\"", "{\"a\":"}) {
    auto entries = std::make_shared<Entries>();
    auto out = injectController(golden::memoryLogger(entries), in, 9090, "s", {{"quillon://app"}, kFolder, {}});
    EXPECT_FALSE(out.ok()) << in;
    ASSERT_EQ(entries->size(), 1u) << in;
    EXPECT_EQ(entries->at(0).message, "failed to parse singbox config for clash API injection");
  }
}

TEST(ControllerOrigins, BuildSettingHasExplicitOrigins) {
  // The build's setting must name at least one origin, and every entry must carry a scheme and
  // never be "*".
  std::vector<std::string> origins = controllerOrigins();
  ASSERT_FALSE(origins.empty());
  for (const std::string& o : origins) {
    EXPECT_NE(o, "*");
    EXPECT_NE(o.find("://"), std::string::npos) << o;
  }
}

}  // namespace
}  // namespace korvald::tunnel
