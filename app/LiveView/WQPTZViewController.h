#pragma once
// The panel beside the live grid: PTZ buttons with their data and speed
// pop-ups, three quick layout buttons that remember the last three layouts
// chosen, six fixed layout buttons, and the full-screen, snapshot and record
// buttons. It never talks to a player: every button becomes one of the
// application's notifications, which the live view carries out on the
// selected tile.
//
// Child widgets carry their field names as object names ("_ptzUpButton",
// "_sreem1Button", "_smallSreem3Button", "_ptzDataPopUpButton", ...).
#include <QWidget>
#include <array>

class QComboBox;
class QLabel;
class QFrame;
class WQButton;

class WQPTZViewController : public QWidget {
public:
    explicit WQPTZViewController(QWidget *parent = nullptr);
    ~WQPTZViewController() override;

    // Wiring and first state (run by the constructor).
    void awakeFromNib();
    // Reads the quick layouts; when one is missing writes all four layout
    // defaults (4, 6, 8 and current layout 4).
    void loadDefault();
    // Button labels, icons and on-states from the defaults.
    void initUIWithDefault();

    // PTZ press and release.
    void onPTZAction(WQButton *button);
    void onPTZUpAction(WQButton *button);
    // Pop-up actions: the choice is stored a moment later.
    void _ptzDataChannge();
    void _ptzSpeedChannge();
    void __ptzDataChannge();
    void __ptzSpeedChannge();

    void onSimDisplayMode(WQButton *button);
    void onDisplayMode(WQButton *button);
    void onFullScreen(WQButton *button);
    void onCaptureImage(WQButton *button);
    void onCaptureRecord(WQButton *button);
    void onShowScreem(WQButton *button);
    void onHiddenScreem(WQButton *button);

    // The remembered layouts of the quick buttons, oldest first.
    std::array<int, 3> defaultSreem{{4, 6, 8}};

    // How long after a pop-up change its choice is stored (1 s; tests shorten).
    void setPopUpSaveDelay(int milliseconds) { _saveDelayMs = milliseconds; }

private:
    void buildView();
    void postLayout(WQButton *button);

    QComboBox *_ptzDataPopUpButton = nullptr;
    QComboBox *_ptzSpeedPopUpButton = nullptr;
    QLabel *_presetPointLable = nullptr;
    QWidget *_ptzView = nullptr;
    QWidget *_screemView = nullptr;
    QFrame *_screemInsideBox = nullptr;
    QFrame *_screemOutsideBox = nullptr;
    WQButton *_ptzUpButton = nullptr;
    WQButton *_ptzDownButton = nullptr;
    WQButton *_ptzLeftButton = nullptr;
    WQButton *_ptzRightButton = nullptr;
    WQButton *_zoominButton = nullptr;
    WQButton *_zoomoutButton = nullptr;
    WQButton *_irisinButton = nullptr;
    WQButton *_irisoutButton = nullptr;
    WQButton *_focusinButton = nullptr;
    WQButton *_focusoutButton = nullptr;
    WQButton *_sreem1Button = nullptr;
    WQButton *_sreem2Button = nullptr;
    WQButton *_sreem3Button = nullptr;
    QLabel *_sreem1Label = nullptr;
    QLabel *_sreem2Label = nullptr;
    QLabel *_sreem3Label = nullptr;
    std::array<WQButton *, 3> _sreemButtons{};
    std::array<QLabel *, 3> _sreemLabel{};
    std::array<WQButton *, 6> _smallSreemButtons{};
    WQButton *_fullScreenButton = nullptr;
    WQButton *_captureImageButton = nullptr;
    WQButton *_captureRecordButton = nullptr;
    QLabel *_panelLabel = nullptr;
    QLabel *_screemLabel = nullptr;

    int _saveDelayMs = 1000;
};
