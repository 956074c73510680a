#pragma once
// A player's way to its tile that the live view can cut. A live player draws
// through a TileLink rather than the tile itself; when the tile is taken from
// it (stop, restart, layout change, logout), cut() returns once no call of the
// player is still inside the tile, and from then on nothing the player does
// reaches the tile, however long the player itself takes to stop. A new
// player on the same tile is therefore never overwritten by the old one's
// late pictures, titles or markers.
#include <mutex>

#include "VideoDisplay.h"

class TileLink : public WQVideoDisplay {
public:
    explicit TileLink(WQVideoDisplay *tile) : m_tile(tile) {}

    // Waits for a call under way (tile calls copy and return, they never wait
    // for the GUI thread), then drops the tile.
    void cut() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_tile = nullptr;
    }
    bool isCut() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_tile == nullptr;
    }

    void setDeviceName(const std::string &name) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->setDeviceName(name);
    }
    void setTitle(const std::string &title) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->setTitle(title);
    }
    void setRecording(bool recording) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->setRecording(recording);
    }
    void setShowTitle(bool show) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->setShowTitle(show);
    }
    void resizeTexture(int width, int height) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->resizeTexture(width, height);
    }
    void displayYUV422(const uint8_t *picture, int width, int height) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->displayYUV422(picture, width, height);
    }
    void showPicture(const std::shared_ptr<const WQPicture> &picture) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->showPicture(picture);
    }
    void clear() override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_tile) m_tile->clear();
    }

private:
    mutable std::mutex m_lock;   // held for each forwarded call
    WQVideoDisplay *m_tile;
};
