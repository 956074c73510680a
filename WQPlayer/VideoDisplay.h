#pragma once
// What the player needs of a video tile. The Qt tile (OpenDisplay) implements
// it; tests use their own. Calls come from player threads: an implementation
// copies what it needs and returns without waiting for the GUI thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One decoded picture: packed YUYV 4:2:2, the first width × 2 × height bytes
// of `bytes`. Once handed out it is shared read-only: the player keeps it as
// its newest picture (snapshots) and a tile keeps it until it has drawn it.
struct WQPicture {
    std::vector<uint8_t> bytes;
    int width = 0;
    int height = 0;
};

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
    // The same picture without a copy: a display that keeps the reference
    // instead of the bytes overrides this. The bytes never change while any
    // reference is held.
    virtual void showPicture(const std::shared_ptr<const WQPicture> &picture) {
        if (picture) displayYUV422(picture->bytes.data(), picture->width, picture->height);
    }
    // Drops the status text and device name and shows an empty tile.
    virtual void clear() = 0;
};
