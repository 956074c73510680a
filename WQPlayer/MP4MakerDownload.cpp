// Downloads (streaming mode): a remote recording written as it comes into
// "<path>.part", finished by its size field and index and renamed to `path`.
#include "MP4Maker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "MP4FileSystem.h"
#include "MP4RecordFiles.h"
#include "MP4SampleFile.h"
#include "WQLog.h"

int MP4Maker::start(const char *path) {
    _streaming = true;
    _failed = false;
    _streamIncomplete = false;
    if (!path || !*path || std::strlen(path) >= sizeof _savePath) {
        _failed = true;
        return 0;
    }
    std::snprintf(_savePath, sizeof _savePath, "%s", path);
    // The media goes to a temporary file beside the target, renamed to it
    // once the index is written: an interrupted download never leaves a file
    // without its index under the name asked for.
    const std::string temp = std::string(_savePath) + kDownloadPartSuffix;
    if (!_file->openNew(temp)) {
        WQLog("cannot create %s: %s", temp.c_str(), std::strerror(errno));
        _failed = true;
        return 0;
    }
    writeMP4Header();
    return 1;
}

void MP4Maker::writeMP4Header() {
    resetTables();
    const std::vector<uint8_t> head = _index.head(0);
    if (_file->isOpen() && !_file->append(head.data(), head.size())) _failed = true;
}

int MP4Maker::writeH264Frame(const char *data, int length) {
    if (!data || length <= 0) return 0;
    if (!_streaming || _failed || !_file->isOpen()) return 0;
    bool key = false;
    size_t n = ConvertAnnexBToLengthPrefixed(reinterpret_cast<const uint8_t *>(data), size_t(length), _sample,
                                             &_index.sets, &key);
    if (n == 0 || n > kMaxFrameBytes) return 0;
    const uint64_t offset = _index.mediaEnd();
    if (_index.count() >= _maxSamples || offset + n > _maxFileBytes || !_index.canAdd(offset, n)) {
        // The file is full: the index cannot describe more samples.
        return 0;
    }
    return appendSample(_sample, key, -1) ? 1 : 0;
}

void MP4Maker::writeMP4TrackLength() {
    if (!_file->isOpen()) return;
    // Cut a torn last sample off so the size matches the samples indexed.
    if ((!_file->flush() || _file->failed()) && _file->inKernel() >= uint64_t(MP4Chunk::kHeadSize))
        cutBackTo(_file->inKernel());
    const uint32_t v = uint32_t(uint64_t(_index.mediaBytes()) + 8);
    WQLog("mdta size %d,0x%02d%02d%02d%02d", int(v), int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
          int(v & 0xFF));
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    if (!_file->writeAt(MP4Chunk::kMdatSizeOffset, b, 4)) {
        WQLog("cannot write the media size of %s", _savePath);
        _streamIncomplete = true;
    }
}

void MP4Maker::writeMP4Tailer() {
    if (!_file->isOpen()) return;
    if (!writeIndex()) {
        WQLog("cannot write the index of %s", _savePath);
        _streamIncomplete = true;
    }
}

void MP4Maker::stop() {
    if (!_streaming || !_file->isOpen()) return;
    _streamIncomplete = false;
    writeMP4TrackLength();
    const long long media = _index.mediaBytes();
    writeMP4Tailer();
    // Frames given up to make room for the index change the size field.
    if (_index.mediaBytes() != media) {
        _streamIncomplete = false;
        writeMP4TrackLength();
    }
    const bool complete = !_streamIncomplete && _file->sync();
    const std::string temp = _file->path();
    const bool closed = _file->forget();
    if (!complete || !closed) {
        WQLog("download kept unfinished in %s", temp.c_str());
        return;
    }
    // The download replaces a file of its name, as creating it would have.
    if (MP4Fs().rename(temp.c_str(), _savePath, 0) != 0) {
        WQLog("download kept unfinished in %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    SyncFolder(FolderOf(_savePath));
}

