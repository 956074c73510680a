#include "LocalConfigViewController.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QToolButton>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "Localization.h"
#include "Notifications.h"
#include "NotificationCenter.h"
#include "UserManager.h"
#include "WQAlert.h"
#include "WQLog.h"
#include "WQWorkspace.h"

namespace {
constexpr int kLeft = 20;
constexpr int kBoxWidth = 640;
constexpr int kGap = 20;
constexpr int kMediaHeight = 130;
constexpr int kTitleHeight = 60;
constexpr int kRecordHeight = 70;
constexpr int kPriorityHeight = 70;
constexpr int kPwdShort = 60;
constexpr int kPwdFirst = 140;
constexpr int kPwdChange = 180;

QLineEdit *PasswordField(QWidget *parent, const char *name) {
    auto *field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    return field;
}

// The whole text as a decimal number of minutes within the accepted range.
bool MinutesFromText(const QString &text, int *minutes) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t.size() > 9) return false;
    for (QChar c : t)
        if (c < '0' || c > '9') return false;
    const int value = t.toInt();
    if (value < 1 || value > LocalConfigViewController::kMaxRecordMinutes) return false;
    *minutes = value;
    return true;
}
}  // namespace

// ---------------------------------------------------------------- stepper

WQStepper::WQStepper(QWidget *parent) : QWidget(parent) {
    auto *up = new QToolButton(this);
    up->setArrowType(Qt::UpArrow);
    up->setGeometry(0, 0, 18, 12);
    auto *down = new QToolButton(this);
    down->setArrowType(Qt::DownArrow);
    down->setGeometry(0, 12, 18, 12);
    setFixedSize(18, 24);
    connect(up, &QToolButton::clicked, this, [this] { step(1); });
    connect(down, &QToolButton::clicked, this, [this] { step(-1); });
}

void WQStepper::setRange(int minimum, int maximum) {
    _minimum = minimum;
    _maximum = maximum < minimum ? minimum : maximum;
    setValue(_value);
}

void WQStepper::setValue(int value) { _value = value < _minimum ? _minimum : (value > _maximum ? _maximum : value); }

void WQStepper::step(int delta) {
    const int before = _value;
    setValue(_value + delta);
    if (_value != before) emit valueStepped(_value);
}

// ---------------------------------------------------------------- view

LocalConfigViewController::LocalConfigViewController(QWidget *parent, UserManager *store)
    : BaseViewController(parent), _store(store) {
    setObjectName("LocalConfigViewController");

    // Media folders
    _pathManagerBox = new QGroupBox(this);
    _imageLabel = new QLabel(_pathManagerBox);
    _imageLabel->setGeometry(12, 28, 90, 24);
    _imageTextField = new QLineEdit(_pathManagerBox);
    _imageTextField->setReadOnly(true);
    _imageTextField->setGeometry(104, 28, 330, 24);
    _imageButton = new QPushButton(_pathManagerBox);
    _imageButton->setGeometry(440, 26, 90, 28);
    _imageOpenButton = new QToolButton(_pathManagerBox);
    _imageOpenButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    _imageOpenButton->setGeometry(536, 26, 28, 28);
    _imagePathControl = new WQPathControl(_pathManagerBox);
    _imagePathControl->setObjectName("imagePathControl");
    _imagePathControl->setGeometry(104, 54, 520, 22);
    _videoLabel = new QLabel(_pathManagerBox);
    _videoLabel->setGeometry(12, 80, 90, 24);
    _recordTextField = new QLineEdit(_pathManagerBox);
    _recordTextField->setReadOnly(true);
    _recordTextField->setGeometry(104, 80, 330, 24);
    _videoButton = new QPushButton(_pathManagerBox);
    _videoButton->setGeometry(440, 78, 90, 28);
    _recordOpenButton = new QToolButton(_pathManagerBox);
    _recordOpenButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    _recordOpenButton->setGeometry(536, 78, 28, 28);
    _recordPathControl = new WQPathControl(_pathManagerBox);
    _recordPathControl->setObjectName("recordPathControl");
    _recordPathControl->setGeometry(104, 106, 520, 22);

    // Password
    _pwdProtectBox = new QGroupBox(this);
    _pwdProtectButton = new QCheckBox(_pwdProtectBox);
    _pwdProtectButton->setGeometry(12, 26, 160, 24);
    _modifyPwdButton = new QPushButton(_pwdProtectBox);
    _modifyPwdButton->setGeometry(180, 24, 90, 28);
    _modifyCancelButton = new QPushButton(_pwdProtectBox);
    _modifyCancelButton->setGeometry(276, 24, 90, 28);
    _modifyCancelButton->hide();

    _newPwdBox = new QGroupBox(_pwdProtectBox);
    _newPwdBox->setFlat(true);
    _newPwdBox->setGeometry(0, 54, kBoxWidth, 80);
    _newPwdLabel = new QLabel(_newPwdBox);
    _newPwdLabel->setGeometry(12, 2, 150, 24);
    _newPwdTextField = PasswordField(_newPwdBox, "newPwdTextField");
    _newPwdTextField->setGeometry(170, 2, 220, 24);
    _newConfirmLabel = new QLabel(_newPwdBox);
    _newConfirmLabel->setGeometry(12, 32, 150, 24);
    _newConfirmPwdTextField = PasswordField(_newPwdBox, "newConfirmPwdTextField");
    _newConfirmPwdTextField->setGeometry(170, 32, 220, 24);
    _newOKButton = new QPushButton(_newPwdBox);
    _newOKButton->setGeometry(400, 30, 80, 28);
    _newPwdBox->hide();

    _modifyBox = new QGroupBox(_pwdProtectBox);
    _modifyBox->setFlat(true);
    _modifyBox->setGeometry(0, 54, kBoxWidth, 120);
    _modifyOldPwdLabel = new QLabel(_modifyBox);
    _modifyOldPwdLabel->setGeometry(12, 2, 150, 24);
    _modifyOldPwdTF = PasswordField(_modifyBox, "modifyOldPwdTF");
    _modifyOldPwdTF->setGeometry(170, 2, 220, 24);
    _modifyNewPwdLabel = new QLabel(_modifyBox);
    _modifyNewPwdLabel->setGeometry(12, 32, 150, 24);
    _modifyNewPwdTF = PasswordField(_modifyBox, "modifyNewPwdTF");
    _modifyNewPwdTF->setGeometry(170, 32, 220, 24);
    _modifyConPwdLabel = new QLabel(_modifyBox);
    _modifyConPwdLabel->setGeometry(12, 62, 150, 24);
    _modifyConPwdTF = PasswordField(_modifyBox, "modifyConPwdTF");
    _modifyConPwdTF->setGeometry(170, 62, 220, 24);
    _modifyPwdOKButton = new QPushButton(_modifyBox);
    _modifyPwdOKButton->setGeometry(400, 60, 80, 28);
    _modifyBox->hide();
    _pwdLayoutBox = _newPwdBox;

    // Title
    _showTittleBox = new QGroupBox(this);
    _showTittleButton = new QCheckBox(_showTittleBox);
    _showTittleButton->setGeometry(12, 22, 300, 24);

    // Recording
    _recordSetBox = new QGroupBox(this);
    _recordMaxRecordLabel = new QLabel(_recordSetBox);
    _recordMaxRecordLabel->setGeometry(12, 30, 150, 24);
    _maxRecordTextField = new QLineEdit(_recordSetBox);
    _maxRecordTextField->setObjectName("maxRecordTextField");
    _maxRecordTextField->setGeometry(170, 30, 80, 24);
    _recordStepper = new WQStepper(_recordSetBox);
    _recordStepper->setRange(1, kMaxRecordMinutes);
    _recordStepper->move(254, 30);
    _recordMinTextField = new QLabel(_recordSetBox);
    _recordMinTextField->setGeometry(278, 30, 50, 24);
    _recordOKButton = new QPushButton(_recordSetBox);
    _recordOKButton->setGeometry(340, 28, 80, 28);

    // Priority
    _priorityBox = new QGroupBox(this);
    _priorityLabel = new QLabel(_priorityBox);
    _priorityLabel->setGeometry(12, 30, 150, 24);
    _priorityMatrix = new QButtonGroup(this);
    auto *realTime = new QRadioButton(_priorityBox);
    realTime->setGeometry(170, 30, 120, 24);
    auto *fluency = new QRadioButton(_priorityBox);
    fluency->setGeometry(300, 30, 120, 24);
    _priorityMatrix->addButton(realTime, 0);
    _priorityMatrix->addButton(fluency, 1);

    // Actions
    connect(_imageButton, &QPushButton::clicked, this, [this] { onChooseImagePath(); });
    connect(_videoButton, &QPushButton::clicked, this, [this] { onChooseRecordPath(); });
    connect(_imageOpenButton, &QToolButton::clicked, this, [this] { onFinderImagePath(); });
    connect(_recordOpenButton, &QToolButton::clicked, this, [this] { onFinderRecordPath(); });
    _imagePathControl->setDelegate(this);
    _recordPathControl->setDelegate(this);
    _imagePathControl->setAction([this] { onChangeImagePath(); });
    _recordPathControl->setAction([this] { onChangeRecordPath(); });
    connect(_pwdProtectButton, &QCheckBox::clicked, this, [this] { onModifyLoginUserCheck(); });
    connect(_newOKButton, &QPushButton::clicked, this, [this] { onAddLoginUserPwd(); });
    connect(_modifyPwdButton, &QPushButton::clicked, this, [this] { onClickModifyPwd(); });
    connect(_modifyCancelButton, &QPushButton::clicked, this, [this] { onCancelModifyPwd(); });
    connect(_modifyPwdOKButton, &QPushButton::clicked, this, [this] { onModifyLoginPwdOK(); });
    connect(_showTittleButton, &QCheckBox::clicked, this, [this] { onShowTittle(); });
    connect(_maxRecordTextField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    connect(_recordStepper, &WQStepper::valueStepped, this, [this](int value) {
        _maxRecordTextField->setText(QString::number(value));
        controlTextDidChange();
    });
    connect(_recordOKButton, &QPushButton::clicked, this, [this] { onOKSetMaxRecordTime(); });
    connect(_priorityMatrix, &QButtonGroup::idClicked, this, [this] { onSetPriorityType(); });

    awakeFromNib();
}

UserManager &LocalConfigViewController::store() const { return _store ? *_store : UserManager::defaultUserManager(); }

QRadioButton *LocalConfigViewController::priorityCell(int tag) const {
    return qobject_cast<QRadioButton *>(_priorityMatrix->button(tag));
}

void LocalConfigViewController::awakeFromNib() {
    _pathManagerBox->setTitle(WQLocalized("Media path"));
    _imageLabel->setText(WQLocalized("Snap-shot"));
    _videoLabel->setText(WQLocalized("Record"));
    _imageButton->setText(WQLocalized("Choose"));
    _videoButton->setText(WQLocalized("Choose"));
    _imageOpenButton->setToolTip(WQLocalized("Open"));
    _recordOpenButton->setToolTip(WQLocalized("Open"));
    _pwdProtectBox->setTitle(WQLocalized("Password settings"));
    _pwdProtectButton->setText(WQLocalized("Protection"));
    _modifyPwdButton->setText(WQLocalized("Modify"));
    _modifyCancelButton->setText(WQLocalized("Cancel"));
    _newPwdLabel->setText(WQLocalized("New password"));
    _modifyNewPwdLabel->setText(WQLocalized("New password"));
    _newConfirmLabel->setText(WQLocalized("Confirm password"));
    _modifyConPwdLabel->setText(WQLocalized("Confirm password"));
    _modifyOldPwdLabel->setText(WQLocalized("Old password"));
    _newOKButton->setText(WQLocalized("OK"));
    _modifyPwdOKButton->setText(WQLocalized("OK"));
    _recordOKButton->setText(WQLocalized("OK"));
    _showTittleBox->setTitle(WQLocalized("Show title"));
    _showTittleButton->setText(WQLocalized("Show title"));
    _recordSetBox->setTitle(WQLocalized("Record settings"));
    _recordMinTextField->setText(WQLocalized("Min"));
    _recordMaxRecordLabel->setText(WQLocalized("Max record time"));
    _priorityLabel->setText(WQLocalized("Priority type"));
    _priorityBox->setTitle(WQLocalized("Priority type"));
    priorityCell(0)->setText(WQLocalized("RealTime"));
    priorityCell(1)->setText(WQLocalized("Fluency"));

    const QString image = QFile::decodeName(FilePathManager::imageFolderPath().c_str());
    const QString video = QFile::decodeName(FilePathManager::videoFolderPath().c_str());
    _imageTextField->setText(image);
    _recordTextField->setText(video);
    _imagePathControl->setURL(image);
    _recordPathControl->setURL(video);

    _pwdProtectButton->setChecked(store().loginUserCheck());
    _modifyPwdButton->setVisible(store().userCount() != 0);
    setPwdProtectBoxHeight(kPwdShort);

    _showTittleButton->setChecked(ConfigParamTool::isShowTitle());

    const int minutes = ConfigParamTool::maxSecondRecord() / 60;
    _maxRecordTextField->setText(QString::number(minutes));
    _recordStepper->setValue(minutes);

    if (QRadioButton *cell = priorityCell(ConfigParamTool::priority())) cell->setChecked(true);
}

// ---------------------------------------------------------------- layout

void LocalConfigViewController::setPwdProtectBoxHeight(int height) {
    _pwdBoxHeight = height;
    _pathManagerBox->setGeometry(kLeft, kGap, kBoxWidth, kMediaHeight);
    _pwdProtectBox->setGeometry(kLeft, _pathManagerBox->geometry().bottom() + 1 + kGap, kBoxWidth, height);
    // Only the form the box is tall enough for shows.
    _newPwdBox->setVisible(height > kPwdShort && _pwdLayoutBox == _newPwdBox);
    _modifyBox->setVisible(height > kPwdShort && _pwdLayoutBox == _modifyBox);
    layoutSubviews();
}

void LocalConfigViewController::layoutSubviews() {
    int top = _pwdProtectBox->geometry().bottom() + 1 + kGap;
    for (auto [box, height] : {std::pair<QGroupBox *, int>{_showTittleBox, kTitleHeight},
                               {_recordSetBox, kRecordHeight},
                               {_priorityBox, kPriorityHeight}}) {
        box->setGeometry(kLeft, top, kBoxWidth, height);
        top += height + kGap;
    }
}

void LocalConfigViewController::showPasswordForm(QGroupBox *form) {
    _pwdLayoutBox = form;
}

// ---------------------------------------------------------------- recording time

void LocalConfigViewController::controlTextDidChange() { onSetMaxRecordTime(); }

bool LocalConfigViewController::onSetMaxRecordTime() {
    int minutes = 0;
    if (!MinutesFromText(_maxRecordTextField->text(), &minutes)) {
        WQLog("min not stored: not 1 to %d", kMaxRecordMinutes);
        return false;
    }
    WQLog("min %d", minutes);
    _recordStepper->setValue(minutes);
    ConfigParamTool::setMaxSecondRecord(minutes * 60);
    return true;
}

void LocalConfigViewController::onOKSetMaxRecordTime() {
    if (onSetMaxRecordTime()) return;
    WQAlertRequest request;
    request.informativeText = WQLocalized("The longest recording is 1 to %1 minutes.").arg(kMaxRecordMinutes);
    request.buttons = QStringList{WQLocalized("OK")};
    WQAlert::run(request, this);
}

// ---------------------------------------------------------------- title and priority

void LocalConfigViewController::onSetPriorityType() {
    const int tag = _priorityMatrix->checkedId();
    ConfigParamTool::setPriority(tag < 0 ? 0 : tag);
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChangePriority);
}

void LocalConfigViewController::onShowTittle() {
    ConfigParamTool::setShowTitle(_showTittleButton->isChecked());
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChangeShowTitle);
}

// ---------------------------------------------------------------- folders

bool LocalConfigViewController::isWritableFolder(const std::string &path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Permission bits do not tell everything (read-only mounts, root, ACLs):
    // make a file there and take it away again.
    std::string probe = path + (path.back() == '/' ? "" : "/") + ".wq-write-test-XXXXXX";
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

void LocalConfigViewController::applyFolder(bool record, const QString &path) {
    const std::string bytes = QFile::encodeName(path).toStdString();
    QLineEdit *field = record ? _recordTextField : _imageTextField;
    WQPathControl *control = record ? _recordPathControl : _imagePathControl;
    if (!isWritableFolder(bytes)) {
        WQLog("%s folder not changed: %s cannot be written", record ? "Record" : "Image", bytes.c_str());
        control->setURL(field->text());
        WQAlertRequest request;
        request.informativeText = WQLocalized("This folder cannot be written:") + " " + path;
        request.buttons = QStringList{WQLocalized("OK")};
        WQAlert::run(request, this);
        return;
    }
    field->setText(path);
    control->setURL(path);
    if (record)
        FilePathManager::saveVideoFolderPath(bytes);
    else
        FilePathManager::saveImageFolderPath(bytes);
}

void LocalConfigViewController::onFinderRecordPath() { WQWorkspace::openPath(FilePathManager::videoFolderPath()); }

void LocalConfigViewController::onFinderImagePath() { WQWorkspace::openPath(FilePathManager::imageFolderPath()); }

void LocalConfigViewController::onChooseRecordPath() {
    WQOpenPanelOptions options;
    options.prompt = "Choose";
    options.directory = _recordTextField->text();
    if (std::optional<QString> chosen = WQOpenPanel::run(options, this)) applyFolder(true, *chosen);
}

void LocalConfigViewController::onChooseImagePath() {
    WQOpenPanelOptions options;
    options.prompt = "Choose";
    options.directory = _imageTextField->text();
    if (std::optional<QString> chosen = WQOpenPanel::run(options, this)) applyFolder(false, *chosen);
}

void LocalConfigViewController::onChangeRecordPath() {
    const QString path = _recordPathControl->clickedPathComponent();
    WQLog("Record URL %s", QFile::encodeName(path).constData());
    applyFolder(true, path);
}

void LocalConfigViewController::onChangeImagePath() {
    const QString path = _imagePathControl->clickedPathComponent();
    WQLog("Image URL %s", QFile::encodeName(path).constData());
    applyFolder(false, path);
}

void LocalConfigViewController::pathControlWillPopUpMenu(WQPathControl *, QMenu *menu) {
    QList<QAction *> items = menu->actions();
    for (int i = static_cast<int>(items.size()) - 1; i >= 3; --i) {
        menu->removeAction(items[i]);
        delete items[i];
    }
}

void LocalConfigViewController::pathControlWillDisplayOpenPanel(WQPathControl *control, WQOpenPanelOptions &panel) {
    panel.allowsMultipleSelection = false;
    panel.canChooseDirectories = true;
    panel.canChooseFiles = false;
    panel.resolvesAliases = true;
    panel.prompt = WQLocalized("Choose");
    panel.canCreateDirectories = true;
    panel.title = control == _imagePathControl ? WQLocalized("Choose a directory of images")
                                               : WQLocalized("Choose a directory of record");
}

// ---------------------------------------------------------------- lock

void LocalConfigViewController::passwordAlert(const char *text) {
    // Shown as they are, not looked up in the localization table.
    WQAlertRequest request;
    request.informativeText = text;
    request.buttons = QStringList{"OK"};
    WQAlert::run(request, this);
}

void LocalConfigViewController::onModifyLoginUserCheck() {
    const bool on = _pwdProtectButton->isChecked();
    auto &nc = WQNotificationCenter::defaultCenter();
    if (on && store().userCount() == 0) {
        // The lock stays off until a first password is confirmed.
        _modifyPwdButton->hide();
        showPasswordForm(_newPwdBox);
        setPwdProtectBoxHeight(kPwdFirst);
        return;
    }
    if (on) {
        _modifyPwdButton->show();
        store().setLoginUserCheck(true);
        nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(1));
        return;
    }
    store().setLoginUserCheck(false);
    setPwdProtectBoxHeight(kPwdShort);
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(0));
}

void LocalConfigViewController::onAddLoginUserPwd() {
    const QString password = _newPwdTextField->text();
    if (password != _newConfirmPwdTextField->text()) {
        passwordAlert("The password you input are not identical.");
        return;
    }
    PlistDict user{{kLoginPassword, PlistValue(password.toStdString())},
                   {kLoginUserName, PlistValue(kLoginAdminName)}};
    if (!store().addUser(user)) return;
    store().setLoginUserCheck(true);
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChanngeUserLoginCheck, std::any(1));
    setPwdProtectBoxHeight(kPwdShort);
    _modifyPwdButton->show();
    _newPwdTextField->clear();
    _newConfirmPwdTextField->clear();
}

void LocalConfigViewController::onClickModifyPwd() {
    _modifyCancelButton->show();
    showPasswordForm(_modifyBox);
    setPwdProtectBoxHeight(kPwdChange);
}

void LocalConfigViewController::onCancelModifyPwd() {
    setPwdProtectBoxHeight(kPwdShort);
    _modifyCancelButton->hide();
}

void LocalConfigViewController::onModifyLoginPwdOK() {
    const QString newPassword = _modifyNewPwdTF->text();
    if (newPassword != _modifyConPwdTF->text()) {
        passwordAlert("The password you input are not identical.");
        return;
    }
    PlistDict old{{kLoginUserName, PlistValue(kLoginAdminName)},
                  {kLoginPassword, PlistValue(_modifyOldPwdTF->text().toStdString())}};
    if (!store().checkUser(old)) {
        passwordAlert("Invalid old password.");
        return;
    }
    PlistDict user{{kLoginUserName, PlistValue(kLoginAdminName)},
                   {kLoginPassword, PlistValue(newPassword.toStdString())}};
    if (!store().addUser(user)) return;
    store().saved();
    setPwdProtectBoxHeight(kPwdShort);
    _modifyCancelButton->hide();
    _modifyOldPwdTF->clear();
    _modifyNewPwdTF->clear();
    _modifyConPwdTF->clear();
}
