/*
 * Holds the names, tooltips, help pages and messages shown to the user, and fills in names,
 * version and numbers with boost::format. Fixed texts are constants or function-local statics
 * built on first use, while messages that depend on their arguments are built anew and returned by
 * value. Help pages pass their body through helpText, which puts the common header in front. In
 * each format string the placeholders must match the supplied arguments in number and order,
 * because boost::format throws on a mismatch.
 */
#include "host/texts/ui_strings.h"

#include <boost/format.hpp>

namespace ui_strings {

// These pointers are set to literals at compile time, so they can be read even while other static
// objects are still being constructed.
const char* const CORVANTA_NAME = "Corvanta";
const char* const SR_NODE_NAME = "Stakerig";
const char* const ZR_NODE_NAME = "Formtrail";
const char* const MN_NODE_NAME = "Mientrail";
const char* const CORVANTA_NODE_NAME = "Corvanta";
const char* const SL_NODE_NAME = "Skinloom";
// The preprocessor fills in the date and time when this source file is compiled, so recompiling
// only other files leaves the text as it was.
const char* const FORMATTED_BUILD_TIME = __DATE__ " " __TIME__;
const char* const RRG_NODE_NAME = "ReadRiggedGeo";
const char* const MW_NODE_NAME = "Mienmold";

const char* const VERSION_TEXT = "1.5.6";

// Unlike the pointers above, these strings are constructed at run time during loading. A static
// initialiser in another source file must not rely on them, since the order between files is not
// fixed.
const std::string REFINE_ALL_TOOLTIP = "Track between all keyframes.";
const std::string AUTOMATIC_INPUT_FRAMES_KNOB_TOOLTIP =
    "fill input frames with keyframes from connected Corvanta node";
const std::string RELATIVE_INPUT_FRAMES_KNOB_TOOLTIP = "use input frames relative to the current frame.";

namespace {

// The header line and the empty line in front of every help body.
std::string helpText(const char* node, const std::string& body) {
  // Only the header goes through boost::format; the finished body is appended afterwards, so a
  // percent sign in it is not read as a placeholder. For Stakerig the header starts "Stakerig
  // version 1.5.6 - ", followed by the build time.
  return (boost::format("%s  version %s - %s") % node % VERSION_TEXT % FORMATTED_BUILD_TIME).str() +
         "\n\n" + body;
}

}  // namespace

// The text should bring its own full stop, as none is added: "Track between keyframes." with 'r'
// gives "Track between keyframes. Hotkey: r".
std::string addHotkeyInfo(const std::string& text, char key) {
  return text + " Hotkey: " + std::string(1, key);
}

// The letter is display text only and binds no key here. The five toolbar tooltips use c, x, r, v
// and z, so a changed shortcut has to be changed in its tooltip too.
const std::string& toNextTooltip() {
  static const std::string text = addHotkeyInfo("Track to the next frame.", 'c');
  return text;
}

const std::string& toPrevTooltip() {
  static const std::string text = addHotkeyInfo("Track to the previous frame.", 'x');
  return text;
}

const std::string& refineTooltip() {
  static const std::string text = addHotkeyInfo("Track between keyframes.", 'r');
  return text;
}

const std::string& toEndTooltip() {
  static const std::string text = addHotkeyInfo(
      "Track to the next keyframe or to the last frame if there are no keyframes to the right.", 'v');
  return text;
}

const std::string& toStartTooltip() {
  static const std::string text = addHotkeyInfo(
      "Track to the previous keyframe or to the first frame if there are no keyframes to the left.", 'z');
  return text;
}

// The table rows are fixed text, not computed, so they have to be kept right by hand. In "1-10x3"
// the number after x is the step: 1, 4, 7, 10. With "1-10x2" the list ends at 9, because 11 would
// pass the end. In "-2--1" the middle minus is the range sign and the last one belongs to -1.
const std::string& inputFramesKnobTooltip(unsigned long maxFrames) {
  static const std::string text =
      "frames from which Skinloom will take model, camera and bg for building texture. Syntax matches "
      "Nuke's Frame Ranges. Here are a few examples:"
      "<table>  <tr>    <td>Value</td>    <td>Expands to frames</td>  </tr>"
      "  <tr>    <td>0</td>    <td>0</td>  </tr>"
      "  <tr>    <td>1 0 -1</td>    <td>1, 0, -1</td>  </tr>"
      "  <tr>    <td>1-4</td>    <td>1, 2, 3, 4</td>  </tr>"
      "  <tr>    <td>-1-1</td>    <td>-1, 0, 1</td>  </tr>"
      "  <tr>    <td>1-10x3</td>    <td>1, 4, 7, 10</td>  </tr>"
      "  <tr>    <td>1-10x2</td>    <td>1, 3, 5, 7, 9</td>  </tr>"
      "  <tr>    <td>1-10x5 0 -2--1</td>    <td>1, 6, 0, -2, -1</td>  </tr>"
      "</table>(maximum frames count is " +
      std::to_string(maxFrames) + ")";
  return text;
}

// The node name is used twice, once for the header by helpText and once for the placeholder in the
// body.
const std::string& constructMienmoldHelpString() {
  static const std::string text = helpText(
      MW_NODE_NAME,
      (boost::format("Use %s to create a model of a human face or head from a set of photos or a video.\n\n"
                     "Connect the bg input to an image sequence. If the camera that took it is known, "
                     "create a Camera node and connect it too. Then position the model in several frames "
                     "with pins until it matches the photos.") %
       MW_NODE_NAME)
          .str());
  return text;
}

const std::string& constructSkinloomHelpString() {
  static const std::string text = helpText(
      SL_NODE_NAME,
      (boost::format("Use %s to create a texture for a model from a set of photos or a video.\n\n"
                     "To create a texture connect bg input to a sequence, connect a camera and a model "
                     "positioned in multiple frames, and say the node what frames to use for "
                     "reprojecting the sequence on the model.") %
       SL_NODE_NAME)
          .str());
  return text;
}

// The body begins with the node name, so the name appears both in the header and in the first
// sentence.
const std::string& constructStakerigHelpString() {
  static const std::string text = helpText(
      SR_NODE_NAME,
      (boost::format("%s is a powerful node for positioning a 3d object on an image.") % SR_NODE_NAME).str());
  return text;
}

// The body names the node in two places, and boost::format does not reuse an argument for a second
// %s, so the name is passed twice.
const std::string& constructFormtrailHelpString() {
  static const std::string text = helpText(
      ZR_NODE_NAME,
      (boost::format(
           "Use %s to track an object in a video using object's geometry. With %s you can "
           "calculate a position and a rotation of the object in 3D space for every frame and "
           "export them as a TransformGeo node. Also you can track a camera by tracking a scene and "
           "exporting the result as a Camera node.\n\n"
           "To track an object a camera may be used. You may create a camera node and manualy setup "
           "camera's position and focal length for simple video. Or you may use Nuke's "
           "CameraTracker.\n\n"
           "Before tracking an object, connect the video, object's geometry and a camera object to "
           "the inputs and analyze the video. Then you may track the object by setting up object's "
           "positions and using the tools from the toolbar.") %
       ZR_NODE_NAME % ZR_NODE_NAME)
          .str());
  return text;
}

const std::string& constructReadRiggedGeoHelpString() {
  static const std::string text = helpText(
      RRG_NODE_NAME,
      (boost::format("Imports geometry from a specified file and allows to modify models with skeleton "
                     "(also called rig)\n"
                     "%s reads many 3D file formats and can replace the default ReadGeo node.") %
       RRG_NODE_NAME)
          .str());
  return text;
}

// The first placeholder is this node and the second is Formtrail, the node it is compared with.
// Mienmold is written out in the text, so a change to MW_NODE_NAME does not reach this sentence.
const std::string& constructMientrailHelpString() {
  static const std::string text = helpText(
      MN_NODE_NAME,
      (boost::format("Use %s to track a model of a human face or head from in a video a video.\n\n"
                     "The tracking process is similar to tracking process with %s except the only "
                     "supported models are models built by Mienmold node.") %
       MN_NODE_NAME % ZR_NODE_NAME)
          .str());
  return text;
}

// The five arguments fill the placeholders from left to right: the family name, three example
// nodes, then the pseudo-node in the closing quotes. The first and last values are both "Corvanta"
// today but come from separate constants.
const std::string& constructCorvantaNodeErrorString() {
  static const std::string text =
      (boost::format("To create a node from %s please use the sidebar on the left, the context menu (right "
                     "click, the bottom of the list), or press Tab on your keyboard and type the name of the "
                     "node you need (%s, %s, %s, etc...). There is no node named \"%s\"") %
       CORVANTA_NAME % SR_NODE_NAME % ZR_NODE_NAME % MN_NODE_NAME % CORVANTA_NODE_NAME)
          .str();
  return text;
}

// Picks the advice by comparing the versions. With 5 as the last available, a request for 7 says
// the build is outdated and names 5; a request for 2 is called obsolete and points to an older
// build. An equal number also takes the second path.
std::string mienmoldCannotFindVersionSpecified(int requested, int lastAvailable) {
  if (requested > lastAvailable)
    return (boost::format("Failed to load face data for version %d. Most likely your build is outdated. The "
                          "last version available in this build is %d.") %
            requested % lastAvailable)
        .str();
  return (boost::format("Failed to load face data for obsolete version %d. You should use an older build to "
                        "load this version") %
          requested)
      .str();
}

// boost::format prints by the argument's own type, so %d shows the full unsigned long value.
std::string skinloomMaximumFramesCountReached(unsigned long maximum) {
  return (boost::format("Maximum number of input frames (%d) reached") % maximum).str();
}

// The frame is signed, so frames before zero print with their minus sign, as in "at frame -5".
std::string skinloomFailedReadInput(const std::string& inputName, long frame) {
  return (boost::format("Failed to read %s input at frame %d") % inputName % frame).str();
}

// The description starts on its own line and may span several. It is an argument, not part of the
// format string, so percent signs in it or in the file name are printed as they are.
std::string precalcShowInfoMessage(const std::string& fileName, const std::string& description) {
  return (boost::format("Information about file \"%s\": \n%s") % fileName % description).str();
}

std::string precalcShowInfoLoadingErrorMessage(const std::string& fileName, const std::string& error) {
  return (boost::format("Failed to load information about \"%s\". Error: \n%s") % fileName % error).str();
}

}  // namespace ui_strings
