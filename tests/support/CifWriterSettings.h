#pragma once
// A live recording's settings for the cif_25 clip (25 fps, 352 x 288,
// channel "0") into `folder`, as the recorder's and the exit's tests use it.
#include <string>

#include "MP4RecordWriter.h"

namespace wqtest {

inline MP4RecordWriter::Settings CifWriterSettings(const std::string &folder) {
    MP4RecordWriter::Settings s;
    s.fps = 25;
    s.width = 352;
    s.height = 288;
    s.folder = folder;
    s.channelText = "0";
    return s;
}

}  // namespace wqtest
