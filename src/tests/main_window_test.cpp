/*
 * Checks decisions about the main window from plain values, so no window or display is needed: its
 * size on small screens, the language arguments, drawing without GL and starting hidden. The tests
 * share no state and can run in any order. Tables hold the cases where several inputs act
 * together, and single expectations mark the limits of what is accepted.
 */
#include "lib/main_window.h"

#include <gtest/gtest.h>

namespace zorv_lib {
namespace {

TEST(MainWindow, FittingToSmallScreens) {
  struct Case {
    double w, h;
    std::optional<WindowSize> size;
  };
  // The sizes follow from the screen less 80 in width and 140 in height, with the width held to
  // 360 to 1200 and the height to at least 480. So 1000x700 gives 920x560, and 400x500 gives
  // 360x480 instead of 320x360. From 1280x900 on nothing is changed.
  const Case cases[] = {
      {1366, 768, WindowSize{1200, 628}}, {1920, 1080, std::nullopt}, {1280, 900, std::nullopt},
      {1280, 899, WindowSize{1200, 759}}, {400, 500, WindowSize{360, 480}}, {1000, 700, WindowSize{920, 560}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_main_window(c.w, c.h), c.size) << c.w << "x" << c.h;
}

TEST(MainWindow, LanguageTagsAndArguments) {
  EXPECT_TRUE(is_language_tag("de-AT"));
  EXPECT_TRUE(is_language_tag("en"));
  EXPECT_TRUE(is_language_tag("abcdefghijkl"));
  EXPECT_FALSE(is_language_tag("e"));
  EXPECT_FALSE(is_language_tag("abcdefghijklm"));
  EXPECT_FALSE(is_language_tag("de\n"));
  EXPECT_FALSE(is_language_tag("de_AT"));
  EXPECT_FALSE(is_language_tag("d\xC3\xA9"));
  // The accepted languages are the tag and then its part before the hyphen; a tag without one is
  // simply repeated.
  EXPECT_EQ(language_arguments("de-AT"), " --lang=de-AT --accept-lang=de-AT,de");
  EXPECT_EQ(language_arguments("en"), " --lang=en --accept-lang=en,en");
}

TEST(MainWindow, DrawsWithoutGlOnlyWhereGlWouldBeSoftware) {
  struct Case {
    GraphicsFacts facts;
    bool without_gl;
  };
  // A chosen backend outweighs the other two facts.
  const Case cases[] = {
      {{.render_node = true}, false},
      {{.render_node = false}, true},
      {{.render_node = true, .software_gl_forced = true}, true},
      {{.render_node = false, .backend_chosen = true}, false},
      {{.render_node = true, .software_gl_forced = true, .backend_chosen = true}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(draw_without_gl(c.facts), c.without_gl)
        << c.facts.render_node << c.facts.software_gl_forced << c.facts.backend_chosen;
  for (const char* on : {"1", "true", "TRUE", "yes", "y"}) EXPECT_TRUE(switch_is_on(on)) << on;
  for (const char* off : {"0", "false", "no", "", "2"}) EXPECT_FALSE(switch_is_on(off)) << off;
  EXPECT_FALSE(switch_is_on(nullptr));
}

TEST(MainWindow, HiddenOnlyByTheExactArgument) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(started_hidden(Args{"zorv", "--hidden"}));
  EXPECT_TRUE(started_hidden(Args{"zorv", "x", "--hidden", "y"}));
  EXPECT_FALSE(started_hidden(Args{"zorv", "--Hidden"}));
  EXPECT_FALSE(started_hidden(Args{"zorv", "--hidden=1"}));
  EXPECT_FALSE(started_hidden(Args{"zorv"}));
}

}  // namespace
}  // namespace zorv_lib
