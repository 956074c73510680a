#pragma once
// Frames the fake stream servers relay: an Annex-B H.264 clip cut into access
// units (one frame each, start codes kept), with its own small cutter so the
// servers share nothing with the client or the tests.
#include <cstdint>
#include <string>
#include <vector>

struct StreamFrame {
    std::vector<uint8_t> data;
    bool key = false;        // holds an IDR slice
    uint32_t timeStamp = 0;  // milliseconds from the clip's start
};

// The clip's frames at the given rate; empty when the file cannot be read.
std::vector<StreamFrame> LoadStreamClip(const std::string &path, int framesPerSecond = 25);
std::vector<StreamFrame> CutAccessUnits(const std::vector<uint8_t> &annexB, int framesPerSecond = 25);
