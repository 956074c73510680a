// Notices of recordings on the real dialog (offscreen platform): a burst
// joins one window that takes no click from the main window, naming each
// folder once under its message.
#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppTestEnv.h"
#include "WQAlert.h"

namespace {

const char *const kSlow = "The disk cannot keep up with the recording; frames are given up until it does:";
const char *const kFailed = "The recording could not be written:";

std::vector<QMessageBox *> ShownBoxes() {
    std::vector<QMessageBox *> shown;
    for (QWidget *w : QApplication::allWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) shown.push_back(box);
    return shown;
}

int Occurrences(const QString &text, const QString &part) { return int(text.count(part)); }

class Notices : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App();
        WQAlert::setHook(nullptr);   // the real window; a notice never blocks
        window = std::make_unique<QMainWindow>();
        window->resize(800, 600);
        window->show();
        apptest::ProcessEvents();
    }
    void TearDown() override {
        for (QMessageBox *box : ShownBoxes()) box->close();
        apptest::ProcessEvents();
        WQAlert::setHook([](const WQAlertRequest &) { return 0; });
        window.reset();
    }
    std::unique_ptr<QMainWindow> window;
};

}  // namespace

// Sixteen tiles told at once that the disk cannot keep up (four of them
// recording one device, into one folder), and two failures: one window,
// never modal, each message once with every folder it concerns once.
TEST_F(Notices, SixteenNoticesInABurstMakeOneWindowThatBlocksNothing) {
    for (int i = 0; i < 16; ++i) {
        const int device = i < 4 ? 0 : i;
        WQAlert::showNotice(kSlow, QString("/rec/10.0.0.%1_80").arg(device));
    }
    WQAlert::showNotice(kFailed, "/rec/10.0.0.5_80");
    WQAlert::showNotice(kFailed, "/rec/10.0.0.6_80");
    apptest::ProcessEvents();

    const std::vector<QMessageBox *> shown = ShownBoxes();
    ASSERT_EQ(shown.size(), 1u);
    QMessageBox *box = shown.front();
    EXPECT_EQ(WQAlert::noticeWindow(), box);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the main window keeps its clicks";
    EXPECT_TRUE(window->isEnabled());
    const QString text = box->text();
    EXPECT_EQ(Occurrences(text, kSlow), 1) << text.toStdString();
    EXPECT_EQ(Occurrences(text, kFailed), 1) << text.toStdString();
    EXPECT_EQ(Occurrences(text, "/rec/10.0.0.0_80\n"), 1) << "four tiles of one device: one folder";
    for (int device = 4; device < 16; ++device) {
        const QString folder = QString("/rec/10.0.0.%1_80").arg(device);
        // 10.0.0.5 and .6 are also under the failure.
        EXPECT_EQ(Occurrences(text, folder + "\n") + text.endsWith(folder), device == 5 || device == 6 ? 2 : 1)
            << folder.toStdString();
    }

    // Dismissed, the next notice opens a window of its own, with only itself.
    box->buttons().front()->click();
    apptest::ProcessEvents();
    EXPECT_TRUE(ShownBoxes().empty());
    WQAlert::showNotice(kFailed, "/rec/10.0.0.9_80");
    apptest::ProcessEvents();
    ASSERT_EQ(ShownBoxes().size(), 1u);
    EXPECT_EQ(ShownBoxes().front()->text(), QString(kFailed) + " /rec/10.0.0.9_80");
}
