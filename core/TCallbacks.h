#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The callbacks through which long operations report to the window (or the console) and
// learn that the user wants to stop. Each may be empty. A callee that sets abort makes the
// operation fail with "Aborted by user" (EAbort).

// advance: true only for the step that adds a file to the archive; error: the text is an
// error that did not stop the run.
using TStatusEvent = std::function<void(bool advance, bool& abort, const std::string& text, bool error)>;
// Progress inside one long packing or unpacking step.
using TPackProgressEvent = std::function<void(int64_t done, int64_t total, bool& abort)>;
// File number current of total is about to be handled; -1, -1: no count, caption only.
using TFileProgressEvent = std::function<void(int current, int total, uint32_t progressWindow)>;
// Asked for the archive password when encrypted data is unpacked; proceed = false gives
// up ("Aborted by user").
using TPasswordRequestEvent = std::function<void(std::string& password, bool& proceed)>;

// Calls the status callback and raises EAbort when it asks to stop.
void ReportStatus(const TStatusEvent& onStatus, const std::string& text, bool advance = false,
                  bool error = false);
// Calls the packing-progress callback and raises EAbort when it asks to stop.
void ReportPackProgress(const TPackProgressEvent& onProgress, int64_t done, int64_t total);
