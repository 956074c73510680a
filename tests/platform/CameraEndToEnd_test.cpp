// Both platform cameras play the fake stream servers' clip; every frame they
// hand out decodes with the engine's decoder to the clip's picture, in
// order, none missing.
#include <memory>

#include "CameraTestSupport.h"
#include "FfmpegH264Decoder.h"
#include "H264Clip.h"
#include "NspbStreamServer.h"
#include "TestEnv.h"
#include "VxaParam.h"
#include "WqspStreamServer.h"

using namespace camtest;

namespace {

// The clip's picture size; Decode requires every unit to decode to exactly this width and height.
const int kWidth = 352, kHeight = 288;

// Decodes units one by one; every unit must give a picture of the clip's size.
std::vector<std::vector<char>> Decode(const std::vector<std::vector<uint8_t>> &units) {
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    std::vector<std::vector<char>> pictures;
    if (!dec) {
        ADD_FAILURE() << "no decoder";
        return pictures;
    }
    // One output buffer of width*2*height bytes is reused for every unit, and each picture is
    // copied out of it before the next decode overwrites it.
    std::vector<char> out(kWidth * 2 * kHeight);
    for (size_t i = 0; i < units.size(); ++i) {
        int size = 0, w = 0, h = 0;
        int rc = dec->decode(reinterpret_cast<const char *>(units[i].data()), static_cast<int>(units[i].size()),
                             out.data(), static_cast<int>(out.size()), &size, &w, &h);
        EXPECT_EQ(rc, 0) << "frame " << i;
        EXPECT_EQ(w, kWidth) << "frame " << i;
        EXPECT_EQ(h, kHeight) << "frame " << i;
        // A unit that fails to decode still adds an empty picture, so entry i always belongs to
        // unit i and a later comparison with the reference shows the mismatch at its own index.
        pictures.emplace_back(out.begin(), out.begin() + (rc == 0 ? size : 0));
    }
    return pictures;
}

class CameraEndToEnd : public PlatformSession {
protected:
    void SetUp() override {
        PlatformSession::SetUp();
        // The reference is the clip decoded from its own bytes, the picture sequence every camera
        // must reproduce. The servers relay frames loaded from the same fixture, and the equal
        // count makes frame i correspond to unit i.
        clip = wqtest::H264Clip(wqtest::FixturePath("cif_25.h264"));
        ASSERT_TRUE(clip.ok());
        for (const auto &u : clip.units()) units.push_back(u.bytes);
        reference = Decode(units);
        frames = LoadStreamClip(wqtest::FixturePath("cif_25.h264"));
        ASSERT_EQ(frames.size(), units.size());
    }
    void TearDown() override {
        // Deletes the camera only if a test left one, for instance after a failed ASSERT. This
        // happens before the session destroys the client the camera was created from.
        if (camera) VXA_F_MPI_MON_DeleteCamera(client, camera);
        PlatformSession::TearDown();
    }
    // Takes every frame the camera hands out and checks it against the clip.
    void PlayAndCheck() {
        std::vector<std::vector<uint8_t>> got;
        for (size_t i = 0; i < units.size(); ++i) {
            // Takes exactly as many frames as the clip has, waiting up to 15 s for each. Media
            // type 0 and frame type 1 for key units or 2 for the rest are expected on every frame.
            VXA_S_VPI_FRAME *f = camera->GetFrame(15000);
            ASSERT_NE(f, nullptr) << "frame " << i;
            EXPECT_EQ(f->head.iMediaType, 0);
            EXPECT_EQ(f->head.iVideoFrameType, clip[i].keyFrame ? 1 : 2) << "frame " << i;
            got.emplace_back(f->pData, f->pData + f->iDataLen);
            camera->FreeFrame(f);
        }
        // Nothing may be left queued: a duplicated or extra frame would show up here. Byte
        // equality comes first, then decoding, so a difference is caught at the byte level when
        // the bytes themselves differ.
        EXPECT_EQ(camera->GetFrameNum(), 0);
        EXPECT_EQ(got, units);
        EXPECT_EQ(Decode(got), reference);
    }
    wqtest::H264Clip clip;
    std::vector<std::vector<uint8_t>> units;
    std::vector<std::vector<char>> reference;
    std::vector<StreamFrame> frames;
    VXA_I_MPI_MON_Camera *camera = nullptr;
};

}  // namespace

TEST_F(CameraEndToEnd, StreamServerCameraPlaysTheClip) {
    NspbStreamServer nspb;
    ASSERT_TRUE(nspb.Start());
    PlatformDevConnParam p;
    p.streamServer = 1;
    p.vendorId = 1004;
    p.connParam = "VendorId=1004";
    p.streamIp = "127.0.0.1";
    p.streamPort = static_cast<uint16_t>(nspb.Port());
    // The fake platform server hands these parameters to the factory. A stream-server device with
    // vendor 1004 yields the stream-server camera class, and the stream address points at the
    // local fake server.
    platform->SetDevConnParam("CAM-NSPB", p);
    camera = VXA_F_MPI_MON_CreateCamera(client, "CAM-NSPB");
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->Connect(5000), 0);
    ASSERT_EQ(camera->StartRealplay(0), 0);
    // The relay starts only after StartRealplay has succeeded.
    ASSERT_TRUE(nspb.Relay(frames));
    PlayAndCheck();
    EXPECT_EQ(camera->StopPlay(), 0);
    // Deleted here and reset to null so TearDown does not delete it a second time.
    VXA_F_MPI_MON_DeleteCamera(client, camera);
    camera = nullptr;
    nspb.Stop();
}

TEST_F(CameraEndToEnd, ChannelCameraPlaysTheClip) {
    WqspStreamServer wqsp;
    ASSERT_TRUE(wqsp.Start());
    // The test stops here if any clip frame is longer than 0xFFFF bytes.
    for (const auto &f : frames) ASSERT_LE(f.data.size(), 0xFFFFu);
    char conn[1024];
    // Writes the connection string into conn and returns 1 on success. With vendor 1005 and no
    // stream server, the factory picks the channel camera.
    ASSERT_EQ(VXA_F_MPI_MON_VCP_WQSP_SetConnParam(conn, "127.0.0.1", static_cast<uint16_t>(wqsp.Port()), "u", "p", 7),
              1);
    PlatformDevConnParam p;
    p.vendorId = 1005;
    p.connParam = conn;
    platform->SetDevConnParam("CAM-WQ", p);
    camera = VXA_F_MPI_MON_CreateCamera(client, "CAM-WQ");
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->Connect(5000), 0);
    ASSERT_EQ(camera->StartRealplay(0), 0);
    ASSERT_TRUE(wqsp.Relay(frames));
    PlayAndCheck();
    EXPECT_EQ(camera->StopPlay(), 0);
    VXA_F_MPI_MON_DeleteCamera(client, camera);
    camera = nullptr;
    wqsp.Stop();
}
