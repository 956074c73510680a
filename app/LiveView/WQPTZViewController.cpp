/*
 * Builds the live view's side panel in code and turns each of its buttons into a posted
 * notification. The constructor runs buildView, which creates and places every widget and connects
 * the layout, capture and full-screen clicks. It then runs awakeFromNib, which fills the pop-ups,
 * restores their stored choices, gives the PTZ buttons press and release actions and calls
 * initUIWithDefault. The three quick layouts live both in defaultSreem and in the stored settings.
 * The layout actions write the settings, and initUIWithDefault then reloads defaultSreem through
 * loadDefault and redraws labels, icons and checked states before the change is posted.
 */
#include "LiveView/WQPTZViewController.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <string>

#include "ConfigParamTool.h"
#include "Localization.h"
#include "LiveView/DisplayLayout.h"
#include "LiveView/WQButton.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "WQLog.h"

namespace {

// PTZ command codes the buttons send while held; the release sends 0.
enum PTZCode {
    kZoomWide = 5,
    kZoomTele = 6,
    kFocusNear = 7,
    kFocusFar = 8,
    kUp = 9,
    kDown = 10,
    kLeft = 11,
    kRight = 12,
    kIrisLarge = 13,
    kIrisSmall = 14,
};

// The layouts of the six fixed buttons in grid order: the first row holds 1, 4 and 6, the second
// 8, 9 and 16 (see the k / 3, k % 3 placement in buildView).
constexpr int kFixedLayouts[6] = {1, 4, 6, 8, 9, 16};
// Tag of the full-screen button. It can also be stored as a quick layout, and LayoutIcon and
// LayoutLabel then give that slot the full-screen picture and text.
constexpr int kFullScreenTag = -1;

// A stored integer setting narrowed to int, or fallback when the key has no value.
int ReadInt(const char *key, int fallback)
{
    return static_cast<int>(ConfigParamTool::integerForKey(key).value_or(fallback));
}

// The panel's own writes are not flushed at once.
void WriteInt(const char *key, int value) { ConfigParamTool::setIntegerForKey(key, value, false); }

// The picture of a layout button: the layout's panes, or the four corners of
// a screen for full screen. Highlighted for the "on" state.
QIcon LayoutIcon(int layout)
{
    // Draws one state of the icon on a 34 by 26 transparent pixmap, in red ink for the on state
    // and grey for off.
    auto draw = [layout](bool on) {
        QPixmap pixmap(34, 26);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        const QColor ink = on ? QColor(220, 40, 40) : QColor(70, 70, 70);
        p.setPen(QPen(ink, 1));
        const WQRect border{1, 1, 32, 24};
        WQDisplayAreas areas{};
        // A layout for which WQLayoutAreas gives false is drawn the same way as full screen.
        if (layout != kFullScreenTag && WQLayoutAreas(layout, border, areas)) {
            for (int i = 0; i < layout; ++i) {
                // Example: a pane with y 1 and height 12 in the 1,1,32,24 border has its top at 26
                // - 1 - 12 = 13 on the pixmap. Each pane is drawn one pixel smaller in width and
                // height.
                const WQRect &r = areas[i];
                // Layout rectangles grow upward; the pixmap grows downward.
                p.drawRect(QRectF(r.x, 26 - r.y - r.height, r.width - 1, r.height - 1));
            }
        } else {
            // A screen outline with four short diagonal lines running inward from its corners.
            p.drawRect(QRectF(1, 1, 31, 23));
            p.drawLine(4, 4, 11, 11);
            p.drawLine(29, 4, 22, 11);
            p.drawLine(4, 21, 11, 14);
            p.drawLine(29, 21, 22, 14);
        }
        return pixmap;
    };
    QIcon icon;
    // A checkable button shows the Off pixmap while unchecked and the On pixmap while checked, so
    // setChecked alone switches the highlight.
    icon.addPixmap(draw(false), QIcon::Normal, QIcon::Off);
    icon.addPixmap(draw(true), QIcon::Normal, QIcon::On);
    return icon;
}

// The label of a quick button: the localized "Sreem%d" text; the English
// fallback is a plain description of the layout.
QString LayoutLabel(int layout)
{
    // Example: layout 6 looks up "Sreem6", and full screen looks up "Sreem-1".
    const std::string key = "Sreem" + std::to_string(layout);
    QString text = WQLocalized(key.c_str());
    // A lookup that gives back the key itself is taken as having no translation.
    if (text != QString::fromStdString(key)) return text;
    if (layout == kFullScreenTag) return WQLocalized("Full Screen");
    // Any other untranslated layout shows just its number, such as "9".
    return QString::number(layout);
}

// Creates a named, tagged button owned by parent. NoFocus keeps a click from taking the keyboard
// focus.
WQButton *MakeButton(QWidget *parent, const char *name, const QString &text, int tag)
{
    auto *b = new WQButton(text, parent);
    b->setObjectName(name);
    b->setTag(tag);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

}  // namespace

// buildView must run first, because awakeFromNib and everything after it use the widget pointers
// that buildView fills.
WQPTZViewController::WQPTZViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName("WQPTZViewController");
    buildView();
    awakeFromNib();
}

WQPTZViewController::~WQPTZViewController() = default;

// Every widget is created with this panel as an ancestor, so Qt deletes it together with the
// panel.
void WQPTZViewController::buildView()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(6, 6, 6, 6);

    // ---------------------------------------------------------------- PTZ
    _ptzView = new QWidget(this);
    _ptzView->setObjectName("_ptzView");
    auto *ptz = new QVBoxLayout(_ptzView);
    ptz->setContentsMargins(0, 0, 0, 0);
    _panelLabel = new QLabel(_ptzView);
    _panelLabel->setObjectName("_panelLabel");
    ptz->addWidget(_panelLabel);

    auto *pad = new QGridLayout;
    // Each PTZ button's tag is the command it sends while held. The arrows sit in a 3 by 3 grid
    // whose centre stays empty.
    _ptzUpButton = MakeButton(_ptzView, "_ptzUpButton", QStringLiteral("\u25B2"), kUp);
    _ptzDownButton = MakeButton(_ptzView, "_ptzDownButton", QStringLiteral("\u25BC"), kDown);
    _ptzLeftButton = MakeButton(_ptzView, "_ptzLeftButton", QStringLiteral("\u25C0"), kLeft);
    _ptzRightButton = MakeButton(_ptzView, "_ptzRightButton", QStringLiteral("\u25B6"), kRight);
    pad->addWidget(_ptzUpButton, 0, 1);
    pad->addWidget(_ptzLeftButton, 1, 0);
    pad->addWidget(_ptzRightButton, 1, 2);
    pad->addWidget(_ptzDownButton, 2, 1);
    ptz->addLayout(pad);

    auto *lens = new QGridLayout;
    _zoominButton = MakeButton(_ptzView, "_zoominButton", QStringLiteral("+"), kZoomTele);
    _zoomoutButton = MakeButton(_ptzView, "_zoomoutButton", QStringLiteral("-"), kZoomWide);
    _focusinButton = MakeButton(_ptzView, "_focusinButton", QStringLiteral("+"), kFocusNear);
    _focusoutButton = MakeButton(_ptzView, "_focusoutButton", QStringLiteral("-"), kFocusFar);
    _irisinButton = MakeButton(_ptzView, "_irisinButton", QStringLiteral("+"), kIrisLarge);
    _irisoutButton = MakeButton(_ptzView, "_irisoutButton", QStringLiteral("-"), kIrisSmall);
    // One row per lens function: the '+' button, the localized name, then the '-' button. Zoom '+'
    // sends kZoomTele and focus '+' sends kFocusNear.
    const struct {
        const char *name;
        WQButton *in, *out;
    } rows[] = {{"Zoom", _zoominButton, _zoomoutButton},
                {"Focus", _focusinButton, _focusoutButton},
                {"Iris", _irisinButton, _irisoutButton}};
    for (int r = 0; r < 3; ++r) {
        lens->addWidget(rows[r].in, r, 0);
        lens->addWidget(new QLabel(WQLocalized(rows[r].name), _ptzView), r, 1, Qt::AlignCenter);
        lens->addWidget(rows[r].out, r, 2);
    }
    ptz->addLayout(lens);

    auto *pops = new QGridLayout;
    _presetPointLable = new QLabel(_ptzView);
    _presetPointLable->setObjectName("_presetPointLable");
    // Both pop-ups are empty here; awakeFromNib fills them and selects the stored choice.
    _ptzDataPopUpButton = new QComboBox(_ptzView);
    _ptzDataPopUpButton->setObjectName("_ptzDataPopUpButton");
    _ptzSpeedPopUpButton = new QComboBox(_ptzView);
    _ptzSpeedPopUpButton->setObjectName("_ptzSpeedPopUpButton");
    pops->addWidget(_presetPointLable, 0, 0);
    pops->addWidget(_ptzDataPopUpButton, 0, 1);
    pops->addWidget(new QLabel(WQLocalized("Speed"), _ptzView), 1, 0);
    pops->addWidget(_ptzSpeedPopUpButton, 1, 1);
    ptz->addLayout(pops);
    outer->addWidget(_ptzView);

    // ---------------------------------------------------------------- layouts
    _screemView = new QWidget(this);
    _screemView->setObjectName("_screemView");
    auto *screem = new QVBoxLayout(_screemView);
    screem->setContentsMargins(0, 0, 0, 0);
    _screemLabel = new QLabel(_screemView);
    _screemLabel->setObjectName("_screemLabel");
    screem->addWidget(_screemLabel);
    _screemInsideBox = new QFrame(_screemView);
    _screemInsideBox->setObjectName("_screemInsideBox");
    _screemInsideBox->setFrameShape(QFrame::StyledPanel);
    _screemInsideBox->setMinimumHeight(170);
    screem->addWidget(_screemInsideBox);
    // The outside box slides inside the inside box (see onShowScreem), so it
    // is placed by hand rather than by a layout.
    _screemOutsideBox = new QFrame(_screemInsideBox);
    _screemOutsideBox->setObjectName("_screemOutsideBox");
    auto *boxLayout = new QVBoxLayout(_screemOutsideBox);
    boxLayout->setContentsMargins(4, 4, 4, 4);

    auto *quick = new QGridLayout;
    const char *quickNames[3] = {"_sreem1Button", "_sreem2Button", "_sreem3Button"};
    const char *quickLabels[3] = {"_sreem1Label", "_sreem2Label", "_sreem3Label"};
    WQButton **quickButtons[3] = {&_sreem1Button, &_sreem2Button, &_sreem3Button};
    QLabel **quickLabelFields[3] = {&_sreem1Label, &_sreem2Label, &_sreem3Label};
    for (int k = 0; k < 3; ++k) {
        // The quick buttons start with tag 0 and no icon. initUIWithDefault sets their icons, and
        // onSimDisplayMode sets their tags from defaultSreem before each use.
        WQButton *b = MakeButton(_screemOutsideBox, quickNames[k], QString(), 0);
        b->setCheckable(true);
        b->setIconSize(QSize(34, 26));
        auto *label = new QLabel(_screemOutsideBox);
        label->setObjectName(quickLabels[k]);
        label->setAlignment(Qt::AlignCenter);
        quick->addWidget(b, 0, k);
        quick->addWidget(label, 1, k);
        *quickButtons[k] = b;
        *quickLabelFields[k] = label;
        // A checkable button flips its own checked state when clicked; initUIWithDefault then
        // resets every state from the stored layout.
        QObject::connect(b, &QPushButton::clicked, this, [this, b] { onSimDisplayMode(b); });
    }
    boxLayout->addLayout(quick);

    auto *fixed = new QGridLayout;
    // Example: k = 4 places the 9-pane button at row 1, column 1.
    for (int k = 0; k < 6; ++k) {
        const std::string name = "_smallSreem" + std::to_string(k + 1) + "Button";
        WQButton *b = MakeButton(_screemOutsideBox, name.c_str(), QString(), kFixedLayouts[k]);
        b->setCheckable(true);
        b->setIcon(LayoutIcon(kFixedLayouts[k]));
        b->setIconSize(QSize(34, 26));
        b->setToolTip(QString::number(kFixedLayouts[k]));
        fixed->addWidget(b, k / 3, k % 3);
        _smallSreemButtons[k] = b;
        QObject::connect(b, &QPushButton::clicked, this, [this, b] { onDisplayMode(b); });
    }
    boxLayout->addLayout(fixed);

    auto *actions = new QHBoxLayout;
    // Not checkable, and onFullScreen leaves the stored current layout unchanged.
    _fullScreenButton = MakeButton(_screemOutsideBox, "_fullScreenButton", QString(), kFullScreenTag);
    _fullScreenButton->setIcon(LayoutIcon(kFullScreenTag));
    _fullScreenButton->setIconSize(QSize(34, 26));
    _fullScreenButton->setToolTip(WQLocalized("Full Screen"));
    // Both capture buttons keep tag 0, which is the value their notifications carry.
    _captureImageButton = MakeButton(_screemOutsideBox, "_captureImageButton", WQLocalized("Snap-shot"), 0);
    _captureRecordButton = MakeButton(_screemOutsideBox, "_captureRecordButton", WQLocalized("Record"), 0);
    actions->addWidget(_fullScreenButton);
    actions->addWidget(_captureImageButton);
    actions->addWidget(_captureRecordButton);
    boxLayout->addLayout(actions);
    QObject::connect(_fullScreenButton, &QPushButton::clicked, this, [this] { onFullScreen(_fullScreenButton); });
    QObject::connect(_captureImageButton, &QPushButton::clicked, this,
                     [this] { onCaptureImage(_captureImageButton); });
    QObject::connect(_captureRecordButton, &QPushButton::clicked, this,
                     [this] { onCaptureRecord(_captureRecordButton); });

    // The hand-placed box gets its natural size, and the inside box is made at least that big, so
    // the box shows whole at y = 0.
    _screemOutsideBox->adjustSize();
    _screemInsideBox->setMinimumSize(_screemOutsideBox->sizeHint());
    _screemOutsideBox->move(0, 0);
    outer->addWidget(_screemView);
    outer->addStretch(1);
}

// Meant to run once, because each call connects the pop-up signals again.
void WQPTZViewController::awakeFromNib()
{
    _panelLabel->setText(WQLocalized("Panel"));
    _screemLabel->setText(WQLocalized("Screem"));
    _presetPointLable->setText(WQLocalized("PresetPoint"));

    // activated fires only on a user's choice and not on the setCurrentIndex calls below, so
    // restoring the stored choice schedules no save.
    QObject::connect(_ptzDataPopUpButton, qOverload<int>(&QComboBox::activated), this,
                     [this](int) { _ptzDataChannge(); });
    QObject::connect(_ptzSpeedPopUpButton, qOverload<int>(&QComboBox::activated), this,
                     [this](int) { _ptzSpeedChannge(); });

    _ptzDataPopUpButton->clear();
    // Data items read 1 to 255 at indices 0 to 254, and speed items read 1 to 30 at indices 0 to
    // 29. The stored value is the index.
    for (int i = 1; i <= 255; ++i) _ptzDataPopUpButton->addItem(QString::number(i));
    _ptzSpeedPopUpButton->clear();
    for (int i = 1; i <= 30; ++i) _ptzSpeedPopUpButton->addItem(QString::number(i));
    // A stored index outside the list, or no stored index (fallback 0), selects the first item.
    auto select = [](QComboBox *box, int index) {
        box->setCurrentIndex(index >= 0 && index < box->count() ? index : 0);
    };
    select(_ptzDataPopUpButton, ReadInt(WQDefaults::PTZData, 0));
    select(_ptzSpeedPopUpButton, ReadInt(WQDefaults::PTZSpeed, 0));

    WQButton *ptzButtons[] = {_ptzUpButton, _ptzDownButton, _ptzLeftButton, _ptzRightButton,
                              _zoominButton, _zoomoutButton, _irisinButton, _irisoutButton,
                              _focusinButton, _focusoutButton};
    for (WQButton *b : ptzButtons) {
        if (b->tag() < 5 || b->tag() > 13) continue;
        // Press starts the movement. Release, or the button being hidden or disabled while held
        // (see WQButton), sends the stop.
        b->setTouchUpAction([this](WQButton *button) { onPTZUpAction(button); });
        b->setTouchDownAction([this](WQButton *button) { onPTZAction(button); });
    }

    // Filled only now, after buildView has set the single fields; initUIWithDefault indexes these
    // arrays.
    _sreemButtons = {_sreem1Button, _sreem2Button, _sreem3Button};
    _sreemLabel = {_sreem1Label, _sreem2Label, _sreem3Label};
    initUIWithDefault();
}

void WQPTZViewController::loadDefault()
{
    const char *keys[3] = {WQDefaults::kDefaultSreem1, WQDefaults::kDefaultSreem2, WQDefaults::kDefaultSreem3};
    // Set once the defaults have been written, so the reset runs at most once in a call.
    bool reset = false;
    for (int k = 0; k < 3; ++k) {
        int value = ReadInt(keys[k], 0);
        if (value == 0 && !reset) {
            WriteInt(WQDefaults::kDefaultSreem1, 4);
            WriteInt(WQDefaults::kDefaultSreem2, 6);
            WriteInt(WQDefaults::kDefaultSreem3, 8);
            WriteInt(WQDefaults::kDefaultSreemLayout, 4);
            WQLog("loadDefault kDefaultSreemLayout %d", 4);
            // The buttons read before the reset must show what is now stored,
            // not the values the reset replaced.
            reset = true;
            // Example: with stored values 4, 0, 8, slot 0 reads 4 and slot 1 reads 0. All four
            // keys are rewritten, and the loop starts again at k = 0, reading 4, 6, 8.
            k = -1;
            continue;
        }
        defaultSreem[k] = value;
    }
}

void WQPTZViewController::initUIWithDefault()
{
    loadDefault();
    // The current layout falls back to 4 when nothing is stored.
    const int current = ReadInt(WQDefaults::kDefaultSreemLayout, 4);
    WQLog("User saved layout %d", current);
    for (int k = 0; k < 3; ++k) {
        const int v = defaultSreem[k];
        _sreemLabel[k]->setText(LayoutLabel(v));
        _sreemButtons[k]->setIcon(LayoutIcon(v));
        // A quick button is checked when its remembered layout is the current one; the fixed
        // buttons below follow the same rule by their tags.
        _sreemButtons[k]->setChecked(v == current);
    }
    for (WQButton *b : _smallSreemButtons) b->setChecked(b->tag() == current);
}

void WQPTZViewController::onPTZAction(WQButton *button)
{
    WQLog("onPTZAction: tag = %d", button->tag());
    // Posts the held button's command with two values. The data is the pop-up's 1-based number, so
    // item "1" sends 1. The speed is the pop-up's 0-based index, so item "1" sends 0.
    WQNotificationCenter::defaultCenter().post(
        WQNotificationName::PTZController, {},
        DeviceParams{{kPTZCmd, int64_t(button->tag())},
                     {kPTZData, int64_t(_ptzDataPopUpButton->currentIndex() + 1)},
                     {kPTZSpeed, int64_t(_ptzSpeedPopUpButton->currentIndex())}});
}

void WQPTZViewController::onPTZUpAction(WQButton *)
{
    // Release sends command 0 with the pop-ups' current data and speed.
    WQLog("onPTZUpAction: tag = %d", 0);
    WQNotificationCenter::defaultCenter().post(
        WQNotificationName::PTZController, {},
        DeviceParams{{kPTZCmd, int64_t(0)},
                     {kPTZData, int64_t(_ptzDataPopUpButton->currentIndex() + 1)},
                     {kPTZSpeed, int64_t(_ptzSpeedPopUpButton->currentIndex())}});
}

void WQPTZViewController::_ptzDataChannge()
{
    // Each activation starts its own timer, and the write runs after _saveDelayMs with the choice
    // current at that moment, so quick changes all store the last one. The timer is tied to this
    // and is dropped if the panel is deleted first.
    QTimer::singleShot(_saveDelayMs, this, [this] { __ptzDataChannge(); });
}

void WQPTZViewController::_ptzSpeedChannge()
{
    QTimer::singleShot(_saveDelayMs, this, [this] { __ptzSpeedChannge(); });
}

void WQPTZViewController::__ptzDataChannge()
{
    // Stores the 0-based index, which awakeFromNib selects again at the next start.
    WriteInt(WQDefaults::PTZData, _ptzDataPopUpButton->currentIndex());
}

void WQPTZViewController::__ptzSpeedChannge()
{
    WriteInt(WQDefaults::PTZSpeed, _ptzSpeedPopUpButton->currentIndex());
}

void WQPTZViewController::onDisplayMode(WQButton *button)
{
    const int t = button->tag();
    // A layout not among the quick ones pushes out the oldest: with quick layouts 4, 6, 8,
    // choosing 16 stores 6, 8, 16. A layout already there leaves the order as it is.
    if (t != defaultSreem[0] && t != defaultSreem[1] && t != defaultSreem[2]) {
        WriteInt(WQDefaults::kDefaultSreem1, defaultSreem[1]);
        WriteInt(WQDefaults::kDefaultSreem2, defaultSreem[2]);
        WriteInt(WQDefaults::kDefaultSreem3, t);
    }
    // Each fixed choice becomes the current layout. The UI then reloads from storage before the
    // change is posted.
    WriteInt(WQDefaults::kDefaultSreemLayout, t);
    WQLog("onDisplayMode%d", ReadInt(WQDefaults::kDefaultSreemLayout, 4));
    initUIWithDefault();
    postLayout(button);
}

void WQPTZViewController::onSimDisplayMode(WQButton *button)
{
    // Quick button k takes the layout in slot k now, so the tag read next is that slot's layout
    // even though buildView gave it 0.
    for (int k = 0; k < 3; ++k) _sreemButtons[k]->setTag(defaultSreem[k]);
    // Full screen in a quick slot is posted without becoming the stored current layout.
    if (button->tag() != kFullScreenTag) {
        WriteInt(WQDefaults::kDefaultSreemLayout, button->tag());
        WQLog("onSimDisplayMode kDefaultSreemLayout %d", ReadInt(WQDefaults::kDefaultSreemLayout, 4));
    }
    initUIWithDefault();
    postLayout(button);
}

void WQPTZViewController::onFullScreen(WQButton *button)
{
    // The tag is set again on every call, so postLayout sends -1 here.
    button->setTag(kFullScreenTag);
    // Like a fixed layout, full screen goes into the quick slots and pushes out the oldest, unless
    // a slot already holds it. The current layout stays unchanged.
    if (defaultSreem[0] != kFullScreenTag && defaultSreem[1] != kFullScreenTag &&
        defaultSreem[2] != kFullScreenTag) {
        WriteInt(WQDefaults::kDefaultSreem1, defaultSreem[1]);
        WriteInt(WQDefaults::kDefaultSreem2, defaultSreem[2]);
        WriteInt(WQDefaults::kDefaultSreem3, kFullScreenTag);
    }
    initUIWithDefault();
    postLayout(button);
}

void WQPTZViewController::postLayout(WQButton *button)
{
    // The observer reads the button's tag: the layout, or -1 for full screen.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChanngeScreemMode, button->tag());
}

// Carries the button's tag, which is 0 for the snapshot button.
void WQPTZViewController::onCaptureImage(WQButton *button)
{
    WQNotificationCenter::defaultCenter().post(WQNotificationName::CaptureImage, button->tag());
}

void WQPTZViewController::onCaptureRecord(WQButton *button)
{
    WQNotificationCenter::defaultCenter().post(WQNotificationName::CaptureRecord, button->tag());
}

void WQPTZViewController::onShowScreem(WQButton *)
{
    // The box's frame grows upward in the original coordinates; -54 there is
    // 54 points further down here.
    _screemOutsideBox->move(_screemOutsideBox->x(), 54);
}

void WQPTZViewController::onHiddenScreem(WQButton *)
{
    // Back to y = 0, where buildView first placed the box.
    _screemOutsideBox->move(_screemOutsideBox->x(), 0);
}
