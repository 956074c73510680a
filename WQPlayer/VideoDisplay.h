#pragma once
// What the player needs of a video tile. The Qt tile (OpenDisplay) implements
// it; tests use their own. Calls come from player threads: an implementation
// copies what it needs and returns without waiting for the GUI thread.
#include <cstdint>
#include <string>

class WQVideoDisplay {
public:
    virtual ~WQVideoDisplay() = default;
    // "<address>/CH<n>" when a live stream starts; empty removes the name.
    virtual void setDeviceName(const std::string &name) = 0;
    // Status text; empty, "Player Ready" or "Playing" show nothing.
    virtual void setTitle(const std::string &title) = 0;
    virtual void setRecording(bool recording) = 0;
    virtual void setShowTitle(bool /*show*/) {}
    // The decoded picture size changed.
    virtual void resizeTexture(int width, int height) = 0;
    // One packed YUYV 4:2:2 picture of width × 2 × height bytes.
    virtual void displayYUV422(const uint8_t *picture, int width, int height) = 0;
    // Drops the status text and device name and shows an empty tile.
    virtual void clear() = 0;
};
