// Every script of the interface languages on screen, in the program's real
// window under an own Xvfb inside a network namespace of the test's own: for
// one language per script family, the sign-in screen and the dashboard. Each
// character those screens show is drawn again in the same font beside a
// character that no installed font has (so it comes out as the missing-glyph
// box), and the screenshot must show every character unlike that box. Arabic
// and Hebrew must lay the application area out from the right. Apart from
// the window, the installed fonts must cover every character of every
// dictionary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "window_e2e_support.h"

namespace quillon::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ChildProgram;
using testing::read_text;
using testing::step;
using testing::XvfbDisplay;
using namespace std::chrono_literals;

// No installed font has this private-use character: it draws as the font's
// missing-glyph box. Another one stands in for a text character that lacks a
// font, to prove that the comparison finds such a character.
constexpr const char* kMissing = "\\uE000";
constexpr char32_t kPlantedMissing = 0xF8FF;

// Page side: shows a screen in a language, then draws the characters the
// screen shows in pages of cells, white on black, one row per font, each row
// led by the missing-glyph cell.
const std::string kGlyphPages = std::string(
    "async function mainModule(){return import(document.querySelector('script[type=\"module\"]').src);}"
    "function frames(){return new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(()=>setTimeout(r,150))));}"
    "function showScreen(which){var login=document.getElementById('login-screen'),app=document.getElementById('app');"
    "if(which==='sign-in'){login.style.display='';app.style.display='none';}"
    "else{login.style.display='none';app.style.display='flex';document.querySelector('.nav-item[data-page=\"dashboard\"]').click();}}"
    "function box(e){var r=e.getBoundingClientRect();return {x:r.left,y:r.top,w:r.width,h:r.height};}"
    "function textBox(e){var n=[...e.childNodes].find(c=>c.nodeType===3&&c.textContent.trim());if(!n)return null;"
    "var g=document.createRange();g.selectNodeContents(n);var r=g.getBoundingClientRect();return {x:r.left,y:r.top,w:r.width,h:r.height};}"
    // The characters of every visible text, by the font they are drawn in.
    "function shownCharacters(){var byFont=new Map(),w=document.createTreeWalker(document.body,NodeFilter.SHOW_TEXT);"
    "for(var n=w.nextNode();n;n=w.nextNode()){var t=n.textContent,p=n.parentElement;if(!t.trim()||!p)continue;"
    "var g=document.createRange();g.selectNodeContents(n);var rs=[...g.getClientRects()];"
    "if(!rs.some(r=>r.width>0&&r.bottom>0&&r.right>0&&r.top<innerHeight&&r.left<innerWidth))continue;"
    "var s=getComputedStyle(p);if(s.visibility==='hidden'||+s.opacity===0)continue;"
    "var font=[s.fontStyle,s.fontWeight,s.fontSize,s.fontFamily].join('|');"
    "if(!byFont.has(font))byFont.set(font,new Set());for(var c of t)if(c.trim())byFont.get(font).add(c);}"
    "return byFont;}"
    // Rows of cells (missing-glyph cell first), grouped into pages that fit.
    "function cellPages(byFont,planted){var rows=[];for(var [font,set] of byFont){var f=font.split('|'),size=parseFloat(f[2]);"
    "var cw=Math.ceil(size*2)+4,ch=Math.ceil(size*1.8)+4,per=Math.max(1,Math.floor((innerWidth-24)/cw)-1);"
    "var chars=[...set];if(planted&&rows.length===0)chars.unshift(planted);"
    "for(var i=0;i<chars.length;i+=per)rows.push({font:f,cw:cw,ch:ch,chars:chars.slice(i,i+per)});}"
    "var pages=[],page=[],height=12;for(var row of rows){if(page.length&&height+row.ch+6>innerHeight-12){pages.push(page);page=[];height=12;}"
    "page.push(row);height+=row.ch+6;}if(page.length)pages.push(page);return pages;}"
    "function drawPage(rows){var old=document.getElementById('glyph-cells');if(old)old.remove();"
    "var o=document.createElement('div');o.id='glyph-cells';"
    "o.style.cssText='position:fixed;inset:0;z-index:2147483647;background:#000;padding:12px;overflow:hidden;direction:ltr';"
    "var out=[];for(var row of rows){var line=document.createElement('div');line.style.cssText='display:flex;margin-bottom:6px';"
    "var cells=[];for(var c of ['") + kMissing + "'].concat(row.chars)){var cell=document.createElement('span');cell.textContent=c;"
    "cell.style.cssText='display:block;flex:none;overflow:hidden;white-space:pre;color:#fff;background:#000;padding:2px;line-height:normal;'"
    "+'width:'+row.cw+'px;height:'+row.ch+'px;font-style:'+row.font[0]+';font-weight:'+row.font[1]+';font-size:'+row.font[2]+';font-family:'+row.font[3];"
    "line.appendChild(cell);cells.push(cell);}o.appendChild(line);out.push({font:row.font.join(' '),cells:cells,chars:row.chars});}"
    "document.body.appendChild(o);return out;}";

// Shows `screen` in language `code` and reports the page's own layout and the
// number of cell pages; the pages are kept for the "cells" step.
std::string show_step(const std::string& code, const std::string& screen, bool plant) {
  return step("screen",
              kGlyphPages + "var m=await mainModule();await m.setLanguage('" + code + "');showScreen('" + screen +
                  "');await document.fonts.ready;await new Promise(r=>setTimeout(r,900));"
                  "var byFont=shownCharacters();window.__glyphPages=cellPages(byFont," +
                  (plant ? "String.fromCodePoint(" + std::to_string(static_cast<unsigned>(kPlantedMissing)) + ")" : "null") +
                  ");var nav=document.querySelector('.nav-item.active'),label=nav&&nav.querySelector('span');"
                  "report('screen',{lang:document.documentElement.lang,dir:document.documentElement.dir,ratio:devicePixelRatio,"
                  "pages:window.__glyphPages.length,fonts:byFont.size,characters:[...byFont.values()].reduce((a,s)=>a+s.size,0),"
                  "sidebar:box(document.querySelector('.sidebar')),main:box(document.querySelector('.main-content')),"
                  "nav:nav&&box(nav),label:label&&textBox(label),icon:nav&&nav.querySelector('svg')&&box(nav.querySelector('svg'))});");
}

// Draws cell page `index` over the screen and reports every cell's box.
std::string cells_step(size_t index) {
  return step("cells", kGlyphPages + "var rows=drawPage(window.__glyphPages[" + std::to_string(index) +
                           "]);await document.fonts.ready;await frames();"
                           "report('cells',{rows:rows.map(r=>({font:r.font,chars:r.chars,boxes:r.cells.map(box)}))});");
}

const std::string kClearCells = step("cleared", "var o=document.getElementById('glyph-cells');if(o)o.remove();report('cleared',{});");

using Shot = XvfbDisplay::Image;

/// Whether a pixel is lit: light enough to be the white of a cell's text.
bool ink(const Shot& shot, int x, int y) {
  if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) return false;
  uint32_t p = shot.at(x, y);
  return ((p >> 16 & 0xff) * 3 + (p >> 8 & 0xff) * 6 + (p & 0xff)) / 10 > 90;
}

/// Whether the cell pages' black ground is on screen: its corners and the
/// margin above the first row are black.
bool covered_black(const Shot& shot) {
  if (shot.width < 40 || shot.height < 40) return false;
  for (int x = 0; x < shot.width; x += 7) {
    if (shot.at(x, 3) != 0) return false;
  }
  return shot.at(shot.width - 1, shot.height - 1) == 0 && shot.at(0, shot.height - 1) == 0;
}

/// The lit pixels of a cell, as a bitmap of the cell's size.
std::vector<bool> cell_ink(const Shot& shot, const Json& box, int width, int height) {
  std::vector<bool> out(static_cast<size_t>(width) * height);
  int x0 = static_cast<int>(box["x"].get<double>() + 0.5), y0 = static_cast<int>(box["y"].get<double>() + 0.5);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out[static_cast<size_t>(y) * width + x] = ink(shot, x0 + x, y0 + y);
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

/// The characters on a cell page that draw as the missing-glyph box of
/// their row's font ("font: char"); a row whose box draws nothing is an
/// error of its own, since then nothing could be told apart.
std::vector<std::string> missing_glyphs(const Shot& shot, const Json& rows) {
  std::vector<std::string> found;
  for (const auto& row : rows) {
    const Json& boxes = row["boxes"];
    int width = static_cast<int>(boxes[0]["w"].get<double>()), height = static_cast<int>(boxes[0]["h"].get<double>());
    auto probe = cell_ink(shot, boxes[0], width, height);
    size_t probe_ink = std::count(probe.begin(), probe.end(), true);
    if (probe_ink == 0) {
      found.push_back(row["font"].get<std::string>() + ": the missing-glyph box draws nothing");
      continue;
    }
    for (size_t i = 1; i < boxes.size(); ++i) {
      auto cell = cell_ink(shot, boxes[i], width, height);
      size_t differing = 0;
      for (size_t p = 0; p < cell.size(); ++p) differing += cell[p] != probe[p];
      if (differing * 20 <= probe_ink) found.push_back(row["font"].get<std::string>() + ": " + row["chars"][i - 1].get<std::string>());
    }
  }
  return found;
}

class ScriptsOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::missing_for_window_test(); !missing.empty()) GTEST_SKIP() << missing;
    std::string why;
    ASSERT_TRUE(testing::enter_own_network_namespace(why)) << why;
    display_ = std::make_unique<XvfbDisplay>();
    ASSERT_TRUE(display_->display()) << "Xvfb did not start";
    root_ = fs::temp_directory_path() / ("quillon-scripts-e2e-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    host_.reset();
    display_.reset();
    // The screenshots stay for a look when something failed.
    if (HasFailure()) {
      std::cerr << "screenshots of the screens are in " << root_ << "\n";
      return;
    }
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  std::string path(const char* name) const { return (root_ / name).string(); }

  std::unique_ptr<XvfbDisplay> display_;
  std::unique_ptr<ChildProgram> host_;
  fs::path root_;
};

TEST_F(ScriptsOnScreen, SignInAndDashboardShowEveryScriptAndRightToLeftMirrors) {
  // Nothing listens on the service's port in this namespace: the page shows
  // the sign-in screen, as on a first start.
  host_ = std::make_unique<ChildProgram>(
      std::vector<std::string>{SHELL_TEST_HOST_PATH},
      std::vector<std::string>{"DISPLAY=" + display_->name(), "HOME=" + path("home"), "LOCALAPPDATA=" + path("local"),
                               "XDG_DATA_HOME=" + path("data"), "XDG_CACHE_HOME=" + path("cache"),
                               "XDG_RUNTIME_DIR=" + root_.string(), "WINDOWS_TOOLS_DIR=" STAND_IN_DIR,
                               "STAND_IN_LOG=" + path("tools.log"), "WINDOWS_REGISTRY_DIR=" + path("registry"),
                               "INTERNET_SETTINGS_LOG=" + path("internet.log"), "KORVALD_PORT=50051"},
      path("host.err"));
  ASSERT_TRUE(host_->wait_for("READY", 60s)) << read_text(path("host.err"));
  Window main = display_->wait_window("Aurelix", 20s);
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(display_->wait_map_state(main, IsViewable, 20s));
  ASSERT_TRUE(testing::ask_page(*host_, "page", testing::kPageProbe, 60s, true).is_object()) << read_text(path("host.err"));

  // One language per script family.
  const char* languages[] = {"vi", "uk", "el", "zh-CN", "zh-TW", "ja", "ko", "ar", "he", "th", "hi"};
  bool planted_found = false, planted = false;
  for (const char* code : languages) {
    for (const char* screen : {"sign-in", "dashboard"}) {
      SCOPED_TRACE(std::string(code) + " " + screen);
      const bool plant = !planted;
      planted = true;
      auto shown = testing::ask_page(*host_, "screen", show_step(code, screen, plant), 60s, false);
      ASSERT_TRUE(shown.is_object() && !shown.contains("error")) << shown.dump() << read_text(path("host.err"));
      ASSERT_EQ(shown["lang"], code);
      ASSERT_EQ(shown["ratio"], 1) << "cell boxes are in page pixels";
      EXPECT_GT(shown["characters"].get<int>(), 20) << shown.dump();

      // The screen itself once it has reached the window: drawn, and the
      // cells of the screen before gone.
      auto drawn = [](const Shot& shot) {
        return shot.width > 0 && !covered_black(shot) &&
               std::any_of(shot.pixels.begin(), shot.pixels.end(), [&](uint32_t p) { return p != shot.pixels[0]; });
      };
      Shot screen_shot;
      for (int i = 0; i < 100 && !drawn(screen_shot); ++i, std::this_thread::sleep_for(50ms)) {
        screen_shot = display_->image(main);
      }
      EXPECT_TRUE(drawn(screen_shot)) << "the window never showed the screen";
      display_->colours(main, path((std::string(code) + "-" + screen + ".ppm").c_str()));

      const bool rtl = std::string(code) == "ar" || std::string(code) == "he";
      EXPECT_EQ(shown["dir"], rtl ? "rtl" : "ltr");
      if (std::string(screen) == "dashboard") {
        const Json& sidebar = shown["sidebar"];
        const Json& content = shown["main"];
        const Json& label = shown["label"];
        const Json& icon = shown["icon"];
        ASSERT_TRUE(label.is_object() && icon.is_object()) << shown.dump();
        auto right = [](const Json& b) { return b["x"].get<double>() + b["w"].get<double>(); };
        if (rtl) {
          // The sidebar on the right; in the nav item the icon on the
          // right and the text right beside it, to its left.
          EXPECT_GE(sidebar["x"].get<double>(), right(content) - 1) << shown.dump();
          EXPECT_GE(icon["x"].get<double>(), right(label)) << shown.dump();
          EXPECT_LE(icon["x"].get<double>() - right(label), 16) << shown.dump();
        } else {
          EXPECT_LE(right(sidebar), content["x"].get<double>() + 1) << shown.dump();
          EXPECT_GE(label["x"].get<double>(), right(icon)) << shown.dump();
          EXPECT_LE(label["x"].get<double>() - right(icon), 16) << shown.dump();
        }
      }

      for (size_t page = 0; page < shown["pages"].get<size_t>(); ++page) {
        auto cells = testing::ask_page(*host_, "cells", cells_step(page), 60s, false);
        ASSERT_TRUE(cells.is_object() && cells.contains("rows")) << cells.dump();
        // The window shows a frame some time after the page drew it: wait
        // until the cells' black ground covers the window.
        Shot shot;
        for (int i = 0; i < 100 && !covered_black(shot); ++i, std::this_thread::sleep_for(50ms)) {
          shot = display_->image(main);
        }
        ASSERT_TRUE(covered_black(shot)) << "the cells never reached the screen";
        ASSERT_GT(shot.width, 0);
        for (const auto& found : missing_glyphs(shot, cells["rows"])) {
          if (plant && found.size() > 4 && found.substr(found.size() - 3) == utf8(kPlantedMissing)) {
            planted_found = true;
          } else {
            ADD_FAILURE() << "missing glyph: " << found;
          }
        }
      }
      ASSERT_TRUE(testing::ask_page(*host_, "cleared", kClearCells, 30s, false).is_object());
      if (plant) {
        EXPECT_TRUE(planted_found) << "a character without a font was not told from a drawn one";
      }
    }
  }
}

/// Code points of a UTF-8 text.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    char32_t point = extra == 0 ? c : c & (0x3f >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) point = point << 6 | (text[i + k] & 0x3f);
    out.push_back(point);
    i += extra + 1;
  }
  return out;
}

/// Whether a character draws nothing of its own (joiners, marks of
/// direction, variation selectors), so no font needs to list it.
bool draws_nothing(char32_t c) {
  return (c >= 0x200b && c <= 0x200f) || (c >= 0x2060 && c <= 0x206f) || (c >= 0xfe00 && c <= 0xfe0f);
}

// Apart from any window: every character of every dictionary is in some
// installed font, as fontconfig lists their character sets.
TEST(InstalledFonts, CoverEveryCharacterOfEveryDictionary) {
  FILE* listing = popen("fc-list --format '%{charset}\\n' 2>/dev/null", "r");
  ASSERT_NE(listing, nullptr);
  std::vector<std::pair<char32_t, char32_t>> ranges;
  char buffer[65536];
  std::string all;
  while (size_t n = fread(buffer, 1, sizeof buffer, listing)) all.append(buffer, n);
  pclose(listing);
  std::istringstream words(all);
  for (std::string word; words >> word;) {
    auto dash = word.find('-');
    char32_t from = static_cast<char32_t>(std::stoul(word.substr(0, dash), nullptr, 16));
    char32_t to = dash == std::string::npos ? from : static_cast<char32_t>(std::stoul(word.substr(dash + 1), nullptr, 16));
    ranges.emplace_back(from, to);
  }
  ASSERT_GT(ranges.size(), 100u) << "fc-list listed no fonts";
  auto covered = [&](char32_t c) {
    return std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
  };

  const fs::path dictionaries = fs::path(SOURCE_ROOT) / "desktop" / "ui" / "src" / "i18n";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dictionaries)) {
    if (entry.path().extension() != ".js") continue;
    ++files;
    std::set<char32_t> uncovered;
    for (char32_t c : code_points(read_text(entry.path()))) {
      if (c >= 0x80 && !draws_nothing(c) && !covered(c)) uncovered.insert(c);
    }
    std::string shown;
    for (char32_t c : uncovered) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      shown += std::string(code) + " ";
    }
    EXPECT_TRUE(uncovered.empty()) << entry.path().filename() << " has characters no installed font has: " << shown;
  }
  EXPECT_GE(files, 31u) << "not every dictionary was read from " << dictionaries;
  // The check can fail, and the window test's two characters are in no font.
  EXPECT_FALSE(covered(0xE000));
  EXPECT_FALSE(covered(kPlantedMissing));
}

}  // namespace
}  // namespace quillon::shell
