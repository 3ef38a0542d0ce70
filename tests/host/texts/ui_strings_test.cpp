/*
 * Checks the texts shown to the user: error messages, tooltips with their hotkeys, and the help of
 * each node. Short messages are compared whole, longer ones by the beginning or end that has to be
 * right. Tooltips and help come back as references to strings, and the frame count tooltip is
 * built by its first call and then kept. The help headers also contain the build time, whose shape
 * is checked character by character.
 */
#include "host/texts/ui_strings.h"

#include <cctype>

#include <gtest/gtest.h>

namespace ui_strings {
namespace {

TEST(UiStrings, FaceDataVersionMessageDependsOnWhichSideIsNewer) {
  // A version above the last available one means that the build is too old; any other counts as
  // obsolete. The version equal to the last one, 3 of 3, falls on the obsolete side.
  EXPECT_EQ(mienmoldCannotFindVersionSpecified(5, 3),
            "Failed to load face data for version 5. Most likely your build is outdated. The last version "
            "available in this build is 3.");
  EXPECT_EQ(mienmoldCannotFindVersionSpecified(3, 3),
            "Failed to load face data for obsolete version 3. You should use an older build to load this version");
  EXPECT_EQ(mienmoldCannotFindVersionSpecified(1, 3),
            "Failed to load face data for obsolete version 1. You should use an older build to load this version");
}

TEST(UiStrings, TooltipsAreBuiltOnceWithTheirHotkeys) {
  EXPECT_EQ(toNextTooltip(), "Track to the next frame. Hotkey: c");
  EXPECT_EQ(toPrevTooltip(), "Track to the previous frame. Hotkey: x");
  EXPECT_EQ(refineTooltip(), "Track between keyframes. Hotkey: r");
  // " Hotkey: z" is 10 characters long, so only the end of the tooltip is compared.
  EXPECT_EQ(toStartTooltip().substr(toStartTooltip().size() - 10), " Hotkey: z");
  EXPECT_EQ(toEndTooltip().back(), 'v');
  // The first call fixes the number for the rest of the process. The later calls with 7 return the
  // same string, which still says 200, so an earlier call elsewhere in this test program with
  // another number would make this test fail.
  const std::string& first = inputFramesKnobTooltip(200);
  // The expected ending is 29 characters long, counting both parentheses.
  EXPECT_EQ(first.substr(first.size() - 29), "(maximum frames count is 200)");
  EXPECT_EQ(&inputFramesKnobTooltip(7), &first);
  EXPECT_EQ(inputFramesKnobTooltip(7), first);
}

TEST(UiStrings, HelpTextsStartWithNameVersionAndBuildTime) {
  const struct {
    const std::string& (*help)();
    const char* node;
    const char* firstSentence;
  } cases[] = {
      {constructMienmoldHelpString, "Mienmold",
       "Use Mienmold to create a model of a human face or head from a set of photos or a video."},
      {constructSkinloomHelpString, "Skinloom",
       "Use Skinloom to create a texture for a model from a set of photos or a video."},
      {constructStakerigHelpString, "Stakerig", "Stakerig is a powerful node for positioning a 3d object on an image."},
      {constructFormtrailHelpString, "Formtrail", "Use Formtrail to track an object in a video using object's geometry."},
      {constructReadRiggedGeoHelpString, "ReadRiggedGeo",
       "Imports geometry from a specified file and allows to modify models with skeleton (also called rig)"},
      {constructMientrailHelpString, "Mientrail", "Use Mientrail to track a model of a human face or head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    const std::string& text = c.help();
    const std::string header = std::string(c.node) + "  version 1.5.6 - " + FORMATTED_BUILD_TIME + "\n\n";
    // The header has to match before the next comparison, which starts right behind it and would
    // throw if the text were shorter than the header.
    ASSERT_EQ(text.rfind(header, 0), 0u) << text;
    EXPECT_EQ(text.compare(header.size(), std::string(c.firstSentence).size(), c.firstSentence), 0) << text;
    // A remaining percent sign would be an unfilled placeholder. The help texts therefore cannot
    // use the character in their wording either.
    EXPECT_EQ(text.find('%'), std::string::npos);
  }
  // The compiler's stamp: "Mmm dd yyyy hh:mm:ss", the day padded with a blank.
  const std::string stamp = FORMATTED_BUILD_TIME;
  // A stands for a capital, a for a small letter, 9 for a digit and # for a digit or a blank,
  // since a one-digit day is padded; blanks and colons stand for themselves.
  const std::string shape = "Aaa #9 9999 99:99:99";
  // Equal lengths are needed before the loop indexes the stamp by positions of the pattern.
  ASSERT_EQ(stamp.size(), shape.size()) << stamp;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    SCOPED_TRACE(i);
    const char c = stamp[i];
    switch (shape[i]) {
      case 'A': EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c))); break;
      case 'a': EXPECT_TRUE(std::islower(static_cast<unsigned char>(c))); break;
      case '9': EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))); break;
      // The cast matters in all these checks: the character functions are undefined for negative
      // values, which a signed char can hold.
      case '#': EXPECT_TRUE(c == ' ' || std::isdigit(static_cast<unsigned char>(c))); break;
      default: EXPECT_EQ(c, shape[i]);
    }
  }
}

TEST(UiStrings, SkinloomHelpBodyIsWhole) {
  const std::string header =
      std::string("Skinloom  version 1.5.6 - ") + FORMATTED_BUILD_TIME + "\n\n";
  // Compares the whole text, where the table above stops after the first sentence, so a body that
  // is cut off or joined wrongly shows up here.
  EXPECT_EQ(constructSkinloomHelpString(),
            header +
                "Use Skinloom to create a texture for a model from a set of photos or a video.\n\n"
                "To create a texture connect bg input to a sequence, connect a camera and a model "
                "positioned in multiple frames, and say the node what frames to use for "
                "reprojecting the sequence on the model.");
}

TEST(UiStrings, PseudoNodeMessageNamesThreeNodesInOrder) {
  const std::string& text = constructCorvantaNodeErrorString();
  EXPECT_NE(text.find("To create a node from Corvanta please use"), std::string::npos);
  EXPECT_NE(text.find("(Stakerig, Formtrail, Mientrail, etc...)"), std::string::npos) << text;
  const std::string end = "There is no node named \"Corvanta\"";
  // The message has to end with this sentence, with nothing after the closing quote.
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST(UiStrings, MessagesFillTheirPlaceholders) {
  EXPECT_EQ(skinloomMaximumFramesCountReached(200), "Maximum number of input frames (200) reached");
  EXPECT_EQ(skinloomFailedReadInput("bg", 12), "Failed to read bg input at frame 12");
  // Frame numbers may be negative and must keep their sign.
  EXPECT_EQ(skinloomFailedReadInput("geo", -3), "Failed to read geo input at frame -3");
  // The file name itself contains a placeholder. It has to appear unchanged, which would fail if
  // the name were used as a format and not as a value.
  EXPECT_EQ(precalcShowInfoMessage("a%d.pcalc", "640x480\n1-10"),
            "Information about file \"a%d.pcalc\": \n640x480\n1-10");
  EXPECT_EQ(precalcShowInfoLoadingErrorMessage("x.pcalc", "bad magic"),
            "Failed to load information about \"x.pcalc\". Error: \nbad magic");
  EXPECT_EQ(REFINE_ALL_TOOLTIP, "Track between all keyframes.");
}

}  // namespace
}  // namespace ui_strings
