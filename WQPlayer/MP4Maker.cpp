// The recorder's core, shared by recording (MP4MakerRecord.cpp) and
// downloads (MP4MakerDownload.cpp): construction, the file's parameters and
// clocks, appending a sample to the file and its journal, writing the index and
// cutting back to whole samples.
#include "MP4Maker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Crc32c.h"
#include "MP4Journal.h"
#include "MP4SampleFile.h"
#include "SteadyClock.h"
#include "WQLog.h"

using namespace MP4JournalFormat;

MP4Maker::MP4Maker() : _file(new MP4SampleFile), _journal(new MP4Journal) {}

MP4Maker::~MP4Maker() {
    if (!_streaming && !_file->isOpen()) runFinishes(true, nullptr);
    if (_streaming) {
        if (_file->isOpen()) stop();
    } else if (_file->isOpen()) {
        if (_hasTarget) {
            writeMP4ToPath(_targetFolder, _targetChannel);
        } else {
            WQLog("recording left unfinished in %s", _file->path().c_str());
            if (!_file->forget()) WQLog("closing it failed: %s", std::strerror(errno));
        }
    }
}

int MP4Maker::initMP4(int fps, int width, int height) {
    // Each known value counts on its own: a stream of unknown rate keeps its size.
    if (fps > 0) _index.fps = fps;
    _index.fpsKnown = fps > 0;
    if (width > 0) _index.width = width;
    if (height > 0) _index.height = height;
    _index.sizeKnown = width > 0 && height > 0;
    return 1;
}

void MP4Maker::setClock(std::function<time_t()> wallSeconds, std::function<int64_t()> steadyMs) {
    _wallClock = std::move(wallSeconds);
    _steadyClock = std::move(steadyMs);
}

time_t MP4Maker::wallNow() const { return _wallClock ? _wallClock() : std::time(nullptr); }

int64_t MP4Maker::steadyNowMs() const {
    return _steadyClock ? _steadyClock() : SteadyClockMs();
}

void MP4Maker::setFrameRate(int fps) {
    if (fps > 0 && !_index.fpsKnown) _index.fps = fps;
}

void MP4Maker::setStreamParameterSets(const MP4ParameterSets &sets) { _streamSets = sets; }

void MP4Maker::setFileLimits(int maxSamples, uint64_t maxFileBytes) {
    if (maxSamples > 0) _maxSamples = maxSamples;
    if (maxFileBytes > uint64_t(MP4Chunk::kHeadSize)) _maxFileBytes = std::min(maxFileBytes, MP4Chunk::kMaxFileOffset);
}

void MP4Maker::resetTables() { _index.reset(_maxSamples); }

std::string MP4Maker::temporaryPath() const { return _file->isOpen() ? _file->path() : std::string(); }

size_t MP4Maker::memoryInUse() const {
    return sizeof(*this) + _file->memoryInUse() + _sample.capacity() + _frameSets.sps.capacity() +
           _frameSets.pps.capacity() + _index.memoryInUse();
}


// Journals the parameter sets and rate when they changed since the last frame.
void MP4Maker::journalState() {
    if (_index.sets.sps != _journal->sets.sps || _index.sets.pps != _journal->sets.pps) {
        const std::vector<uint8_t> p = EncodeParameterSets(_index.sets);
        if (!p.empty()) _journal->append(kParameterSets, p);
        _journal->sets = _index.sets;
    }
    if (_index.fps != _journal->fps) {
        _journal->append(kRate, EncodeRate(_index.fps));
        _journal->fps = _index.fps;
    }
}

bool MP4Maker::appendSample(const std::vector<uint8_t> &sample, bool keyFrame, int64_t timeStampMs) {
    const uint64_t offset = _index.mediaEnd();
    if (!_index.canAdd(offset, sample.size())) return false;
    // Each sample goes to the file at once: a process that dies loses
    // nothing it was given, and memory holds no media.
    if (!_file->append(sample.data(), sample.size()) || !_file->flush()) {
        WQLog("recording write failed: %s", std::strerror(errno));
        _failed = true;
        return false;
    }
    // Only a download logs each sample; a live recording would flood the output.
    if (!_index.add(sample.size(), keyFrame, !_streaming)) return false;
    if (_journal->isOpen()) {
        // Only after the frame's bytes: a record never names media the file lacks.
        journalState();
        Sample s;
        s.offset = offset;
        s.size = uint32_t(sample.size());
        s.key = keyFrame;
        s.stampMs = timeStampMs;
        // Of the bytes as they went to the file: a recovery reads them back
        // and takes the frame only when they still give it.
        s.crc = Crc32c(sample.data(), sample.size());
        // A journal that cannot be written ends there; the recording goes on,
        // its frames from then on left for a recovery to find in the file.
        _journal->append(kSample, EncodeSample(s));
    }
    // The rounds make it durable; nothing here waits for them.
    if (_member) _member->wrote(_file->inKernel(), _journal->inKernel());
    return true;
}

bool MP4Maker::cutBackTo(uint64_t fileOffset) {
    _index.truncate(fileOffset);
    return _file->truncate(_index.mediaEnd());
}

bool MP4Maker::writeIndex() {
    if (!_file->isOpen()) return false;
    // Media that did not fully reach the disk is cut off, so the index
    // describes only whole samples.
    if ((!_file->flush() || _file->failed()) &&
        (_file->inKernel() < uint64_t(MP4Chunk::kHeadSize) || !cutBackTo(_file->inKernel()))) {
        return false;
    }
    _index.prepare(!_streaming);
    // On a full disk the index may not fit after the media: give up the last
    // frames to make room rather than lose the whole recording. Said once,
    // by the caller when it fails and here when frames were given up for it.
    const long samples = _index.count();
    int err = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t mediaEnd = _file->size();
        std::vector<uint8_t> moov;
        if (!_index.moov(&moov)) return false;
        if (_file->append(moov.data(), moov.size()) && _file->flush()) {
            if (_index.count() < samples)
                WQLog("the index of %s fits only without its last %ld frames", _file->path().c_str(),
                      samples - _index.count());
            return true;
        }
        err = errno;
        const uint64_t room = uint64_t(moov.size()) * 2 + 4096;
        const uint64_t keep = mediaEnd > room + MP4Chunk::kHeadSize ? mediaEnd - room : MP4Chunk::kHeadSize;
        if (!cutBackTo(keep)) return false;
    }
    errno = err;
    return false;
}


