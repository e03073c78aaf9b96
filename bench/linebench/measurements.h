// The measurements, one file each; every one adds its rows to the report.
#pragma once

#include <string>

namespace linebench {

// One row frame: boardcmd 0 1 1.23 4.56, reps runs (row_frame.cpp).
void MeasureRowFrame(const std::string& bin, int reps);
// A text upload of 1016 bytes, 127 frames, by boardcmd (upload.cpp).
void MeasureUpload(const std::string& bin, int reps);
// The editor's start-up refresh of 24 named rows (refresh.cpp).
void MeasureRefresh(const std::string& bin, int reps);
// The editor's terminal: bytes per screen update and key latency (editor_terminal.cpp).
void MeasureEditorTerminal(const std::string& bin, int keys);
// The board behind ser2net on loopback, raw and RFC 2217, beside the local pty: row and
// block periods, the whole upload, CPU (serial_servers.cpp).
void MeasureSerialServers(const std::string& bin, int reps);
void MeasureBusyKeyLatency(const std::string& bin, int keys);
// Peak memory of the programs and the byte gaps on the line, over every run before
// (memory_and_line.cpp).
void MeasureMemoryAndLine();

}  // namespace linebench
