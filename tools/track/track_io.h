#pragma once

// Inputs and outputs of the corvanta_track program, each in a header of
// its own: the shared types (track_types.h), frame files (frame_files.h),
// meshes (mesh_readers.h), the camera and poses a user gives
// (camera_readers.h), pose geometry (pose_geometry.h), the image-based
// alignment score (edge_score.h) and the files a run writes
// (track_outputs.h).

#include "tools/track/camera_readers.h"
#include "tools/track/edge_score.h"
#include "tools/track/frame_files.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_outputs.h"
#include "tools/track/track_types.h"
