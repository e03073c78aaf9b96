// Which characters a font shows of a text: as they are, a double-line frame character as
// its single line, or not at all.
#include "console/screen_font.h"

#include <gtest/gtest.h>

#include "console/cp852_literal.h"

namespace rb {
namespace {

TEST(ScreenFontTest, DoubleLinesStandAsSingleLinesOnly) {
  const std::u32string doubles = U"═║╔╗╚╝╠╣╦╩╬";
  const std::u32string singles = U"─│┌┐└┘├┤┬┴┼";
  for (size_t i = 0; i < doubles.size(); ++i) EXPECT_EQ(NearCharacter(doubles[i]), singles[i]);
  for (const char32_t c : U"─│ąA■░") EXPECT_EQ(NearCharacter(c), 0u) << static_cast<int>(c);
}

TEST(ScreenFontTest, ShownAsItselfAsItsNearOneOrNot) {
  const FontCharacters font = {U'a', U'║', U'─'};
  EXPECT_EQ(ShownCharacter(U'a', font), U'a');
  EXPECT_EQ(ShownCharacter(U'║', font), U'║') << "the font's own double line first";
  EXPECT_EQ(ShownCharacter(U'═', font), U'─');
  EXPECT_EQ(ShownCharacter(U'╔', font), 0u) << "no ┌ either";
  EXPECT_EQ(ShownCharacter(U'ą', font), 0u);
}

TEST(ScreenFontTest, UnshownCharactersOnceEachInTheOrderMet) {
  FontCharacters font;
  for (char32_t c = 32; c < 127; ++c) font.insert(c);
  font.insert(U'─');
  static constexpr Cp852Text kText = Cp852("═ zł żółć ═ łza ╔");
  EXPECT_EQ(UnshownCharacters(kText, font), U"łżóć╔");
  EXPECT_EQ(UnshownCharacters("", font), U"");
}

}  // namespace
}  // namespace rb
