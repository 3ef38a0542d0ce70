#pragma once

#include <string>

// The texts the nodes show to the user that carry product names, the
// version or numbers: node help texts, toolbar tooltips with their hotkeys,
// the texture node's input-frames tooltips and shared messages.
//
// Functions returning `const std::string&` build their text once, on the
// first call (thread-safe), and return the same object afterwards.
namespace ui_strings {

// Names of the plug-in family, the nodes and the build.
extern const char* const CORVANTA_NAME;
extern const char* const SR_NODE_NAME;
extern const char* const ZR_NODE_NAME;
extern const char* const MN_NODE_NAME;
extern const char* const CORVANTA_NODE_NAME;
extern const char* const SL_NODE_NAME;
// "Mmm dd yyyy hh:mm:ss", the compiler's date and time of this build.
extern const char* const FORMATTED_BUILD_TIME;
extern const char* const RRG_NODE_NAME;
extern const char* const MW_NODE_NAME;

// The version shown in the help texts.
extern const char* const VERSION_TEXT;

// Tooltips built while the library loads.
extern const std::string REFINE_ALL_TOOLTIP;
extern const std::string AUTOMATIC_INPUT_FRAMES_KNOB_TOOLTIP;
extern const std::string RELATIVE_INPUT_FRAMES_KNOB_TOOLTIP;

// `text`, " Hotkey: " and the key.
std::string addHotkeyInfo(const std::string& text, char key);

// The tracker toolbar's tooltips with their hotkeys.
const std::string& toNextTooltip();
const std::string& toPrevTooltip();
const std::string& refineTooltip();
const std::string& toEndTooltip();
const std::string& toStartTooltip();

// The texture node's input-frames tooltip (rich text). Built on the first
// call, so the maximum of the first call is the one shown.
const std::string& inputFramesKnobTooltip(unsigned long maxFrames);

// Node help texts: a header line "<node>  version <version> - <build time>",
// an empty line, then the body.
const std::string& constructMienmoldHelpString();
const std::string& constructSkinloomHelpString();
const std::string& constructStakerigHelpString();
const std::string& constructFormtrailHelpString();
const std::string& constructReadRiggedGeoHelpString();
const std::string& constructMientrailHelpString();

// What the pseudo-node tells a user who created it.
const std::string& constructCorvantaNodeErrorString();

// Messages.
std::string mienmoldCannotFindVersionSpecified(int requested, int lastAvailable);
std::string skinloomMaximumFramesCountReached(unsigned long maximum);
std::string skinloomFailedReadInput(const std::string& inputName, long frame);
std::string precalcShowInfoMessage(const std::string& fileName, const std::string& description);
std::string precalcShowInfoLoadingErrorMessage(const std::string& fileName, const std::string& error);

}  // namespace ui_strings
