// The console font check at start-up, against fonts given as sets of characters: the
// VGA's own font (box drawing, no Polish letters), a Latin-2 font, one with single lines
// only, and a terminal that cannot tell.
#include "font_check.h"

#include <gtest/gtest.h>

#include "console/screen_font.h"
#include "editor_env.h"
#include "notice.h"

namespace rb::test {
namespace {

FontCharacters CharactersOf(std::u32string_view text) {
  FontCharacters set;
  for (char32_t c = 32; c < 127; ++c) set.insert(c);
  set.insert(text.begin(), text.end());
  return set;
}

const std::u32string kSingleFrame = U"─│┌┐└┘├┤┬┴┼";
const std::u32string kDoubleFrame = U"═║╔╗╚╝╠╣╦╩╬";
const std::u32string kArrows = U"↑↓←→";
const std::u32string kPolish = U"ąćęłńóśźżĄĆĘŁŃÓŚŹŻ";
// The PC's own font as the kernel maps it: both frames, the arrows, a few western letters
// (Ó drawn as O), none of the other Polish ones.
const FontCharacters kVgaFont = CharactersOf(kSingleFrame + kDoubleFrame + kArrows + U"óÓéüö■");
const FontCharacters kLatin2Font = CharactersOf(kSingleFrame + kDoubleFrame + kArrows + kPolish);
FontCharacters Without(FontCharacters font, char32_t c) {
  font.erase(c);
  return font;
}
const FontCharacters kSingleLinesOnly = CharactersOf(kSingleFrame + kArrows + kPolish);

class FakeFont : public ScreenFont {
 public:
  std::optional<FontCharacters> Characters() override {
    ++asked;
    return characters;
  }
  void Advise(std::string_view text) override { advice.emplace_back(text); }
  std::optional<FontCharacters> characters;
  std::vector<std::string> advice;
  int asked = 0;
};

class FontCheckTest : public EditorTest {
 protected:
  void Files(const std::vector<std::string>& names = {"USD dolar", "EUR euro"}) {
    WriteFileBytes("kursy.txt", CrLfLines(names));
    WriteFileBytes("kursy.dat", RatesRecord([](int, std::string& buy, std::string& sell) {
                     buy = "  4.15 ";
                     sell = "  4.25 ";
                   }));
  }
  // Line 1 as the clerk sees it when the first key is read, then F10.
  std::string LineOneAtStart() {
    std::string line1;
    keys_.Do([&] {
      line1 = Utf8(screen().LineBytes(1));
      line1.erase(line1.find_last_not_of(' ') + 1);
    });
    keys_.Key(kKeyF10);
    EXPECT_EQ(RunEditorProgram(), 0);
    return line1;
  }

  FakeFont font_;
  ScreenFontInstaller font_in_{font_};
};

TEST_F(FontCheckTest, WhetherTheCheckSpeaksByFont) {
  struct Case {
    const char* what;
    std::optional<FontCharacters> font;
    std::vector<std::string> names;
    bool speaks;
  };
  const std::vector<std::string> plain = {"USD dolar", "EUR euro"};
  // "dolar kanadyjski" and "forint węgierski" in code page 852.
  const std::vector<std::string> polish = {"CAD kanadyjski", "HUF w\xA9gierski"};
  const std::vector<Case> cases = {
      {"the VGA font, plain names", kVgaFont, plain, true},
      {"a Latin-2 font", kLatin2Font, polish, false},
      {"single lines only: the frame is drawn with them", kSingleLinesOnly, polish, false},
      {"a terminal that cannot tell", std::nullopt, polish, false},
      // č (code page 852 byte 0x9F) in a name, and the font has every Polish letter but it.
      {"a name's letter the font lacks", kLatin2Font, {"CZK korona \x9F"}, true},
      // One Polish letter short: a capital that neither the template nor a name uses.
      {"a Latin-2 font without \u0179", Without(kLatin2Font, U'\u0179'), plain, true},
      {"a Latin-2 font without \u017C", Without(kLatin2Font, U'\u017C'), plain, true},
      // A font loaded with no Unicode map: the kernel answers with no entries at all.
      {"a font with no Unicode map", FontCharacters{}, plain, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_ = EditorState{};
    keys_ = StepKeys();
    font_.characters = c.font;
    font_.advice.clear();
    Files(c.names);
    const std::string line1 = LineOneAtStart();
    EXPECT_EQ(line1, c.speaks ? FontNoticeText() : "");
    EXPECT_EQ(font_.advice.size(), c.speaks ? 1u : 0u) << "said once, on standard error";
  }
}

TEST_F(FontCheckTest, TheVgaFontHearsWhichLettersAndTheLastingFix) {
  font_.characters = kVgaFont;
  Files({"DKK korona du\xE7ska"});  // "duńska"
  EXPECT_EQ(LineOneAtStart(),
            "Czcionka konsoli nie pokazuje polskich liter: setfont Lat2-Terminus16");
  EXPECT_EQ(font_.asked, 1);
  ASSERT_EQ(font_.advice.size(), 1u);
  const std::string& advice = font_.advice[0];
  // The template's letters come first, then the rest of the Polish alphabet.
  EXPECT_NE(advice.find("these characters of the rates screen: ż (U+017C) ł (U+0142)"),
            std::string::npos)
      << advice;
  EXPECT_NE(advice.find("ń (U+0144)"), std::string::npos);
  EXPECT_EQ(advice.find("(U+2550)"), std::string::npos) << "the frame is there";
  EXPECT_EQ(advice.find("(U+00F3)"), std::string::npos) << "ó is there";
  EXPECT_NE(advice.find("setfont Lat2-Terminus16"), std::string::npos);
  EXPECT_NE(advice.find("CODESET=\"Lat2\" FONTFACE=\"Terminus\""), std::string::npos);
  EXPECT_EQ(advice.back(), '\n');
  // The notice itself is in characters the broken font shows.
  EXPECT_EQ(UnshownCharacters(FontNoticeText(), kVgaFont), U"");
}

// The read-only file and the board that cannot be reached come first; the font's notice
// is back when they go, and stays for the run.
TEST_F(FontCheckTest, TheNoticeComesAfterTheFileAndTheLine) {
  font_.characters = kVgaFont;
  Files();
  auto line1 = [&] {
    std::string l = Utf8(screen().LineBytes(1));
    return l.substr(0, l.find_last_not_of(' ') + 1);
  };
  std::vector<std::string> seen;
  keys_.Do([&] {
    SetNotice(state_.notices, NoticeKind::RatesFile, ReadOnlyNoticeText());
    SetNotice(state_.notices, NoticeKind::Link, "link");
    ShowNotices(state_.notices);
    seen.push_back(line1());
    ClearNotice(state_.notices, NoticeKind::RatesFile);
    ShowNotices(state_.notices);
    seen.push_back(line1());
    ClearNotice(state_.notices, NoticeKind::Link);
    ShowNotices(state_.notices);
    seen.push_back(line1());
  });
  keys_.Key(kKeyF10);
  EXPECT_EQ(RunEditorProgram(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"kursy.dat tylko do odczytu: zmian nie można zapisać",
                                            "link", FontNoticeText()}));
}

}  // namespace
}  // namespace rb::test
