#pragma once

// Whether a tracked run stayed on the object: every frame judged by the
// image alone, never relative to another frame, so that a start pose that
// misses the object is reported, not taken as the norm. A frame is locked
// when the drawn model lies where the image shows the object, within about
// 3 px at 640 x 480 (judgeFrame; a typical figure, not a bound: a turn of a
// few degrees about an axis of the object that moves its edges mostly
// along themselves can lock up to about 6 px off), by two tests that ask
// different things of the image:
//
// - The edge support: the image shows the model's drawn edges where the
//   pose draws them. Each visible edge (the stretches a nearer face hides
//   left out, as in visibleEdges) is sampled every few pixels; each sample
//   looks along its normal for image edges of the drawn edge's orientation,
//   and straight lines through the samples' image edges are found by votes.
//   An edge is aligned when a line within a couple of pixels of it at both
//   ends holds enough of its samples and is the strongest line of its
//   orientation in the band searched (a stronger line beside it, one that
//   no other drawn edge of the model explains, is the edge's image line
//   instead), displaced when the image shows its line only beside it, and
//   unseen when the image shows no line for it (a border whose contrast
//   with what lies behind it fades). An edge drawn within a pixel or so of
//   one judged already (the two sides of a thin rim) is the same image
//   line, and counts once. The support is the share of samples on aligned
//   edges less the share on displaced ones. This asks far more of
//   the image than the edge score (the mean distance to the nearest image
//   edge of any orientation, which a textured object meets almost
//   anywhere): a texture's edges cross a drawn edge at random, while an
//   object's edge follows it.
// - The outline contrast: a textured object's print can make lines of the
//   drawn orientation near a wrong pose's edges (ViSP's cube, whose tiles
//   make its half look like a whole), and an edge whose true line lies
//   beyond the band is unseen, not displaced. The outline test reaches
//   further and needs no edges: the drawn silhouette's contrast between
//   strips just inside and just outside it is greatest where the object
//   is; an outline drawn partly over the background shows more contrast
//   when moved onto the object. Stretch by stretch, it shows no line
//   clearly beside where it is drawn either: a thin, articulated figure
//   can agree along its body while a leg lies a few pixels off, which
//   moving the whole outline cannot tell.
//
// No image test tells apart poses that draw the same picture: a cube
// turned by a quarter turn about a face's axis looks as it did, and such a
// pose is locked.

// Each test has its files in tools/track/lock/: edge_support.h and
// outline_contrast.h (its stretches judged each on their own in
// stretches_beside.h, a print's faint border in print_border.h), and
// frame_verdict.h, which judges a frame by both and a run by its frames.

#include "tools/track/lock/edge_support.h"
#include "tools/track/lock/frame_verdict.h"
#include "tools/track/lock/lock_threshold.h"
#include "tools/track/lock/outline_contrast.h"
