#pragma once
// What the files of the binary image list share among themselves; nothing outside them uses it.
//
//   VZRBinaryImage.cpp         the node table: set-up, tracking loads and unloads, crash-time look-ups
//   VZRBinaryImageRescan.cpp   the loader's list, diffed against the known images, and the periodic check
//   VZRBinaryImageRecords.cpp  "binary_images.vzrrecord" and the "executable" metadata section
//   VZRBinaryImageELF.cpp      details of a loaded ELF object
//   VZRBinaryImageMachO.cpp    details of a Mach-O header in memory
//   VZRBinaryImageSlices.cpp   the ".eh_frame_hdr" table cut into slices for crash-time look-ups

#include "crash/capture/VZRBinaryImage.hpp"

#include <cstdint>
#include <vector>

namespace vzrbinaryimage {

// The nodes in the writable context; null (logged) without one.
VZRBinaryImageNode* writableNodes();

// The entry count of an ".eh_frame_hdr" laid out as linkers write it; 0 for any other layout.
uint32_t ehFrameHdrCountOf(uintptr_t header);

// Slices for every tracked node of a loaded image that has none yet (on the binary-images queue).
void cutMissingSlices();

// The loader's list of images, with its load and unload counters (either may be null).
std::vector<VZRBinaryImageDetails> scanLoader(unsigned long long* adds, unsigned long long* subs);
// Forgets the known images for a new set-up and answers its generation; listens to the loader once.
uint64_t restartRescans();
// Brings the known images and the nodes up to date with the loader's list now.
void rescanNow();
// Checks the loader's counters every 5 seconds while `generation` is the latest set-up.
void schedulePeriodicCheck(uint64_t generation);

// On the binary-images queue: deletes the record file at `path` and opens it anew; closes it.
void queueRecordFileReset(const char* path);
void queueRecordFileClose();
// On the binary-images queue: the "load" or "unload" line of one image.
void queueRecord(const VZRBinaryImageDetails& details, bool load);

} // namespace vzrbinaryimage
