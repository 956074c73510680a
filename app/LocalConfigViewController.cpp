/*
 * Builds the local settings page in code: snapshot and recording folders, the login password lock,
 * the title switch, the longest recording time and the priority type. The constructor creates five
 * group boxes, stacks them in one column, connects the controls and ends with awakeFromNib. That
 * method sets the texts and loads each control from FilePathManager, ConfigParamTool and the
 * UserManager store. Actions write their setting straight back and post notifications for title,
 * priority and lock. The password box shows the form chosen by showPasswordForm only once
 * setPwdProtectBoxHeight is called, so the order of those two calls matters.
 */
#include "LocalConfigViewController.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigParamTool.h"
#include "Secrets.h"
#include "FilePathManager.h"
#include "Localization.h"
#include "Notifications.h"
#include "NotificationCenter.h"
#include "UserManager.h"
#include "WQAlert.h"
#include "WQLog.h"
#include "WQWorkspace.h"

namespace {
// What setPwdProtectBoxHeight() takes: the switch alone, the first-password
// form, the change-password form.
constexpr int kPwdShort = 60;
// Only a height above kPwdShort shows a form. kPwdFirst and kPwdChange differ only in the value
// kept in _pwdBoxHeight.
constexpr int kPwdFirst = 140;
constexpr int kPwdChange = 180;
constexpr int kBoxSpacing = 20;
constexpr int kMinutesFieldWidth = 80;

// A field that shows dots instead of the typed text.
QLineEdit *PasswordField(QWidget *parent, const char *name) {
    auto *field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    return field;
}

// Where PasswordForm stores the label and field it creates, together with the field's object name.
struct PasswordRow {
    QLabel **label;
    QLineEdit **field;
    const char *name;
};

// A label and a password field per row, the OK button beside the last one.
QGroupBox *PasswordForm(QWidget *parent, std::initializer_list<PasswordRow> rows, QPushButton **ok) {
    // Example: two rows put the labels and fields at rows 0 and 1 and the OK button at row 1,
    // column 2. The empty column 3 takes the spare width, so the rest stays at the left.
    auto *form = new QGroupBox(parent);
    form->setFlat(true);
    auto *grid = new QGridLayout(form);
    grid->setContentsMargins(0, 0, 0, 0);
    int r = 0;
    for (const PasswordRow &row : rows) {
        *row.label = new QLabel(form);
        *row.field = PasswordField(form, row.name);
        grid->addWidget(*row.label, r, 0);
        grid->addWidget(*row.field, r, 1);
        ++r;
    }
    *ok = new QPushButton(form);
    grid->addWidget(*ok, r - 1, 2);
    grid->setColumnStretch(3, 1);
    return form;
}

// The whole text as a decimal number of minutes within the accepted range.
bool MinutesFromText(const QString &text, int *minutes) {
    const QString t = text.trimmed();
    // More than nine characters is refused before toInt, so the value never exceeds 999,999,999
    // and cannot overflow an int.
    if (t.isEmpty() || t.size() > 9) return false;
    // Only ASCII digits pass: "+5", "-3" and "5.0" are refused, while " 30 " passes after
    // trimming.
    for (QChar c : t)
        if (c < '0' || c > '9') return false;
    const int value = t.toInt();
    // 0 and anything above kMaxRecordMinutes are refused; *minutes is written only on success.
    if (value < 1 || value > LocalConfigViewController::kMaxRecordMinutes) return false;
    *minutes = value;
    return true;
}
}  // namespace

// ---------------------------------------------------------------- stepper

WQStepper::WQStepper(QWidget *parent) : QWidget(parent) {
    // Two small arrow buttons stacked with no gap between them; each click steps by one.
    auto *arrows = new QVBoxLayout(this);
    arrows->setContentsMargins(0, 0, 0, 0);
    arrows->setSpacing(0);
    auto *up = new QToolButton(this);
    up->setArrowType(Qt::UpArrow);
    auto *down = new QToolButton(this);
    down->setArrowType(Qt::DownArrow);
    for (QToolButton *arrow : {up, down}) {
        arrow->setFixedSize(18, 12);
        arrows->addWidget(arrow);
    }
    connect(up, &QToolButton::clicked, this, [this] { step(1); });
    connect(down, &QToolButton::clicked, this, [this] { step(-1); });
}

void WQStepper::setRange(int minimum, int maximum) {
    _minimum = minimum;
    // A maximum below the minimum becomes the minimum, and the current value is clamped again into
    // the new range.
    _maximum = maximum < minimum ? minimum : maximum;
    setValue(_value);
}

// Clamps into [_minimum, _maximum] without a signal.
void WQStepper::setValue(int value) { _value = value < _minimum ? _minimum : (value > _maximum ? _maximum : value); }

void WQStepper::step(int delta) {
    const int before = _value;
    setValue(_value + delta);
    // Signals only a real change: at the maximum, the up arrow changes nothing and emits nothing.
    if (_value != before) emit valueStepped(_value);
}

// ---------------------------------------------------------------- view

LocalConfigViewController::LocalConfigViewController(QWidget *parent, UserManager *store)
    : BaseViewController(parent), _store(store) {
    setObjectName("LocalConfigViewController");

    // Media folders: a label, the path, Choose and Open on one row, the path
    // control under the path.
    _pathManagerBox = new QGroupBox(this);
    auto *media = new QGridLayout(_pathManagerBox);
    // Each folder takes two grid rows. The label, path, Choose and Open sit on the first, and the
    // path control spans columns 1 to 3 on the second. The image folder uses rows 0 and 1, the
    // record folder rows 2 and 3.
    auto folderRows = [&](int row, QLabel *&label, QLineEdit *&field, QPushButton *&choose, QToolButton *&open,
                          WQPathControl *&control, const char *controlName) {
        label = new QLabel(_pathManagerBox);
        field = new QLineEdit(_pathManagerBox);
        // Read-only: the path changes only through Choose or the path control, and both go through
        // applyFolder.
        field->setReadOnly(true);
        field->setMinimumWidth(330);
        choose = new QPushButton(_pathManagerBox);
        open = new QToolButton(_pathManagerBox);
        open->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
        control = new WQPathControl(_pathManagerBox);
        control->setObjectName(controlName);
        media->addWidget(label, row, 0);
        media->addWidget(field, row, 1);
        media->addWidget(choose, row, 2);
        media->addWidget(open, row, 3);
        media->addWidget(control, row + 1, 1, 1, 3);
    };
    folderRows(0, _imageLabel, _imageTextField, _imageButton, _imageOpenButton, _imagePathControl,
               "imagePathControl");
    folderRows(2, _videoLabel, _recordTextField, _videoButton, _recordOpenButton, _recordPathControl,
               "recordPathControl");
    // Column 1, the path, takes the extra width.
    media->setColumnStretch(1, 1);

    // Password: the switch and its buttons, and under them one of the two
    // forms or none.
    _pwdProtectBox = new QGroupBox(this);
    _pwdProtectButton = new QCheckBox(_pwdProtectBox);
    _modifyPwdButton = new QPushButton(_pwdProtectBox);
    _modifyCancelButton = new QPushButton(_pwdProtectBox);
    // Cancel shows only while the change form is open.
    _modifyCancelButton->hide();
    auto *switchRow = new QHBoxLayout;
    switchRow->addWidget(_pwdProtectButton);
    switchRow->addWidget(_modifyPwdButton);
    switchRow->addWidget(_modifyCancelButton);
    switchRow->addStretch(1);

    _newPwdBox = PasswordForm(_pwdProtectBox,
                              {{&_newPwdLabel, &_newPwdTextField, "newPwdTextField"},
                               {&_newConfirmLabel, &_newConfirmPwdTextField, "newConfirmPwdTextField"}},
                              &_newOKButton);
    _modifyBox = PasswordForm(_pwdProtectBox,
                              {{&_modifyOldPwdLabel, &_modifyOldPwdTF, "modifyOldPwdTF"},
                               {&_modifyNewPwdLabel, &_modifyNewPwdTF, "modifyNewPwdTF"},
                               {&_modifyConPwdLabel, &_modifyConPwdTF, "modifyConPwdTF"}},
                              &_modifyPwdOKButton);
    _pwdForms = new QStackedWidget(_pwdProtectBox);
    _pwdForms->setObjectName("pwdForms");
    _pwdForms->addWidget(_newPwdBox);
    _pwdForms->addWidget(_modifyBox);
    // No form shows until the switch or Modify asks for one, and the new-password form is picked
    // to begin with.
    _pwdForms->hide();
    _pwdLayoutBox = _newPwdBox;
    auto *password = new QVBoxLayout(_pwdProtectBox);
    password->addLayout(switchRow);
    password->addWidget(_pwdForms);

    // Title
    _showTittleBox = new QGroupBox(this);
    _showTittleButton = new QCheckBox(_showTittleBox);
    auto *title = new QHBoxLayout(_showTittleBox);
    title->addWidget(_showTittleButton);
    title->addStretch(1);

    // Recording
    _recordSetBox = new QGroupBox(this);
    _recordMaxRecordLabel = new QLabel(_recordSetBox);
    _maxRecordTextField = new QLineEdit(_recordSetBox);
    _maxRecordTextField->setObjectName("maxRecordTextField");
    _maxRecordTextField->setFixedWidth(kMinutesFieldWidth);
    _recordStepper = new WQStepper(_recordSetBox);
    // The stepper and MinutesFromText share the range 1 to kMaxRecordMinutes.
    _recordStepper->setRange(1, kMaxRecordMinutes);
    _recordMinTextField = new QLabel(_recordSetBox);
    _recordOKButton = new QPushButton(_recordSetBox);
    _recordRangeLabel = new QLabel(_recordSetBox);
    _recordRangeLabel->setObjectName("recordRangeLabel");
    // Shown only while the typed minutes are refused.
    _recordRangeLabel->hide();
    auto *record = new QHBoxLayout(_recordSetBox);
    record->addWidget(_recordMaxRecordLabel);
    record->addWidget(_maxRecordTextField);
    record->addWidget(_recordStepper);
    record->addWidget(_recordMinTextField);
    record->addWidget(_recordOKButton);
    record->addWidget(_recordRangeLabel);
    record->addStretch(1);

    // Priority
    _priorityBox = new QGroupBox(this);
    _priorityLabel = new QLabel(_priorityBox);
    // The radio ids are the stored priority values: 0 for real time and 1 for fluency.
    _priorityMatrix = new QButtonGroup(this);
    auto *realTime = new QRadioButton(_priorityBox);
    auto *fluency = new QRadioButton(_priorityBox);
    _priorityMatrix->addButton(realTime, 0);
    _priorityMatrix->addButton(fluency, 1);
    auto *priority = new QHBoxLayout(_priorityBox);
    priority->addWidget(_priorityLabel);
    priority->addWidget(realTime);
    priority->addWidget(fluency);
    priority->addStretch(1);

    // The five boxes stacked from the top, 20 apart, in a column at least as
    // wide as the widest box needs.
    auto *column = new QVBoxLayout;
    column->setSpacing(kBoxSpacing);
    for (QGroupBox *box : {_pathManagerBox, _pwdProtectBox, _showTittleBox, _recordSetBox, _priorityBox})
        column->addWidget(box);
    column->addStretch(1);
    // The column is followed by a stretch, so the boxes keep their natural width and stay at the
    // left.
    auto *page = new QHBoxLayout(this);
    page->setContentsMargins(kBoxSpacing, kBoxSpacing, kBoxSpacing, kBoxSpacing);
    page->addLayout(column);
    page->addStretch(1);

    // Actions
    connect(_imageButton, &QPushButton::clicked, this, [this] { onChooseImagePath(); });
    connect(_videoButton, &QPushButton::clicked, this, [this] { onChooseRecordPath(); });
    connect(_imageOpenButton, &QToolButton::clicked, this, [this] { onFinderImagePath(); });
    connect(_recordOpenButton, &QToolButton::clicked, this, [this] { onFinderRecordPath(); });
    // The page is the delegate of both path controls, which lets it trim their menus and set up
    // their open panels.
    _imagePathControl->setDelegate(this);
    _recordPathControl->setDelegate(this);
    // Picking a component in a path control applies it like a folder chosen with Choose.
    _imagePathControl->setAction([this] { onChangeImagePath(); });
    _recordPathControl->setAction([this] { onChangeRecordPath(); });
    connect(_pwdProtectButton, &QCheckBox::clicked, this, [this] { onModifyLoginUserCheck(); });
    connect(_newOKButton, &QPushButton::clicked, this, [this] { onAddLoginUserPwd(); });
    connect(_modifyPwdButton, &QPushButton::clicked, this, [this] { onClickModifyPwd(); });
    connect(_modifyCancelButton, &QPushButton::clicked, this, [this] { onCancelModifyPwd(); });
    connect(_modifyPwdOKButton, &QPushButton::clicked, this, [this] { onModifyLoginPwdOK(); });
    connect(_showTittleButton, &QCheckBox::clicked, this, [this] { onShowTittle(); });
    // Typing only marks the text as accepted or refused; the minutes are
    // stored when the text is committed (Return, leaving the field, OK) or
    // stepped, so a number passed on the way to another is never stored.
    connect(_maxRecordTextField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    connect(_maxRecordTextField, &QLineEdit::editingFinished, this, [this] { onOKSetMaxRecordTime(); });
    // A stepped value is written into the field and stored at once, through the same check as
    // typed text.
    connect(_recordStepper, &WQStepper::valueStepped, this, [this](int value) {
        _maxRecordTextField->setText(QString::number(value));
        onSetMaxRecordTime();
    });
    connect(_recordOKButton, &QPushButton::clicked, this, [this] { onOKSetMaxRecordTime(); });
    // The slot ignores the clicked id and reads checkedId itself.
    connect(_priorityMatrix, &QButtonGroup::idClicked, this, [this] { onSetPriorityType(); });

    // Runs last, once every widget and connection exists.
    awakeFromNib();
}

// Uses the store given to the constructor, or the shared default one when none was given.
UserManager &LocalConfigViewController::store() const { return _store ? *_store : UserManager::defaultUserManager(); }

// Returns null for a tag with no button, such as a stored priority other than 0 or 1.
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
    _recordRangeLabel->setText(minutesRangeText());
    _priorityLabel->setText(WQLocalized("Priority type"));
    _priorityBox->setTitle(WQLocalized("Priority type"));
    priorityCell(0)->setText(WQLocalized("RealTime"));
    priorityCell(1)->setText(WQLocalized("Fluency"));

    // The stored paths are bytes in the file-name encoding; decodeName turns them into text for
    // display.
    const QString image = QFile::decodeName(FilePathManager::imageFolderPath().c_str());
    const QString video = QFile::decodeName(FilePathManager::videoFolderPath().c_str());
    _imageTextField->setText(image);
    _recordTextField->setText(video);
    _imagePathControl->setURL(image);
    _recordPathControl->setURL(video);

    // The switch shows whether the lock is on, and Modify shows only once a password user exists.
    _pwdProtectButton->setChecked(store().loginUserCheck());
    _modifyPwdButton->setVisible(store().userCount() != 0);
    // Starts with both password forms hidden.
    setPwdProtectBoxHeight(kPwdShort);

    _showTittleButton->setChecked(ConfigParamTool::isShowTitle());

    showStoredMinutes();

    // A stored priority with no matching button leaves both buttons unchecked.
    if (QRadioButton *cell = priorityCell(ConfigParamTool::priority())) cell->setChecked(true);
}

// ---------------------------------------------------------------- layout

void LocalConfigViewController::setPwdProtectBoxHeight(int height) {
    _pwdBoxHeight = height;
    // Only the form the box is tall enough for shows.
    const bool form = height > kPwdShort;
    // Callers pick the form with showPasswordForm first, and this line brings that form to the
    // front.
    if (form) _pwdForms->setCurrentWidget(_pwdLayoutBox);
    _pwdForms->setVisible(form);
    // Both forms hide along with the stack when the height is kPwdShort.
    _newPwdBox->setVisible(form && _pwdLayoutBox == _newPwdBox);
    _modifyBox->setVisible(form && _pwdLayoutBox == _modifyBox);
    layoutSubviews();
}

void LocalConfigViewController::layoutSubviews() {
    // The page's layout stacks the boxes under the password box; let it
    // follow the new height now rather than at the next event.
    if (layout()) layout()->activate();
}

// Only records the form; nothing changes on screen until setPwdProtectBoxHeight runs.
void LocalConfigViewController::showPasswordForm(QGroupBox *form) {
    _pwdLayoutBox = form;
}

// ---------------------------------------------------------------- recording time

void LocalConfigViewController::showMinutesRefused(bool refused) {
    _maxRecordRefused = refused;
    // Starts from the parent's palette, so clearing the refusal also removes the red.
    QPalette palette = _maxRecordTextField->parentWidget()->palette();
    if (refused) palette.setColor(QPalette::Text, Qt::red);
    _maxRecordTextField->setPalette(palette);
    _recordRangeLabel->setVisible(refused);
}

void LocalConfigViewController::showStoredMinutes() {
    // The setting is kept in seconds and shown in whole minutes, so 3600 shows 60 and 90 shows 1.
    const int minutes = ConfigParamTool::maxSecondRecord() / 60;
    _maxRecordTextField->setText(QString::number(minutes));
    _recordStepper->setValue(minutes);
    showMinutesRefused(false);
}

void LocalConfigViewController::controlTextDidChange() {
    int minutes = 0;
    // Only marks the text as accepted or refused; nothing is stored while typing.
    showMinutesRefused(!MinutesFromText(_maxRecordTextField->text(), &minutes));
}

bool LocalConfigViewController::onSetMaxRecordTime() {
    int minutes = 0;
    // Refused text stays in the field in red with the range shown, and the stored value is
    // unchanged.
    if (!MinutesFromText(_maxRecordTextField->text(), &minutes)) {
        WQLog("min not stored: not 1 to %d", kMaxRecordMinutes);
        showMinutesRefused(true);
        return false;
    }
    WQLog("min %d", minutes);
    // Writes back the normalized number, so " 030" becomes "30", and keeps the stepper in line
    // with it.
    _maxRecordTextField->setText(QString::number(minutes));
    _recordStepper->setValue(minutes);
    showMinutesRefused(false);
    // Stored in seconds: 30 minutes stores 1800.
    ConfigParamTool::setMaxSecondRecord(minutes * 60);
    return true;
}

void LocalConfigViewController::onOKSetMaxRecordTime() {
    // The alert takes the focus, which ends the field's editing once more.
    if (_minutesAlertShown) return;
    // Accepted text is stored and the method ends; only refused text brings up the alert.
    if (onSetMaxRecordTime()) return;
    // Set before the alert runs, so the editingFinished it causes returns at once instead of
    // opening a second alert.
    _minutesAlertShown = true;
    WQAlertRequest request;
    request.informativeText = minutesRangeText();
    request.buttons = QStringList{WQLocalized("OK")};
    WQAlert::run(request, this);
    // The refused text goes; the field shows again what is stored.
    showStoredMinutes();
    _minutesAlertShown = false;
}

QString LocalConfigViewController::minutesRangeText() {
    // %1 is kMaxRecordMinutes; the same text serves the range label and the alert.
    return WQLocalized("The longest recording is 1 to %1 minutes.").arg(kMaxRecordMinutes);
}

// ---------------------------------------------------------------- title and priority

void LocalConfigViewController::onSetPriorityType() {
    const int tag = _priorityMatrix->checkedId();
    // checkedId is -1 when no button is checked, and that case stores 0.
    ConfigParamTool::setPriority(tag < 0 ? 0 : tag);
    // Posted without a value, after the setting has been stored.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChangePriority);
}

void LocalConfigViewController::onShowTittle() {
    // The switch's state is stored, then the change is posted without a value.
    ConfigParamTool::setShowTitle(_showTittleButton->isChecked());
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChangeShowTitle);
}

// ---------------------------------------------------------------- folders

bool LocalConfigViewController::isWritableFolder(const std::string &path) {
    struct stat st;
    // A path that is empty, missing or not a directory fails before any file is made.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Permission bits do not tell everything (read-only mounts, root, ACLs):
    // make a file there and take it away again.
    std::string probe = path + (path.back() == '/' ? "" : "/") + ".wq-write-test-XXXXXX";
    int fd = ::mkstemp(probe.data());
    // If no file could be made, the folder counts as not writable.
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

void LocalConfigViewController::applyFolder(bool record, const QString &path) {
    // Converted to the file-name encoding once and used for the check, the log and the stored
    // path.
    const std::string bytes = QFile::encodeName(path).toStdString();
    QLineEdit *field = record ? _recordTextField : _imageTextField;
    WQPathControl *control = record ? _recordPathControl : _imagePathControl;
    if (!isWritableFolder(bytes)) {
        WQLog("%s folder not changed: %s cannot be written", record ? "Record" : "Image", bytes.c_str());
        // The path control is set back to the folder still shown in the field, and nothing is
        // saved.
        control->setURL(field->text());
        WQAlertRequest request;
        request.informativeText = WQLocalized("This folder cannot be written:") + " " + path;
        request.buttons = QStringList{WQLocalized("OK")};
        WQAlert::run(request, this);
        return;
    }
    // Only a writable folder reaches the field, the control and the stored setting.
    field->setText(path);
    control->setURL(path);
    if (record)
        FilePathManager::saveVideoFolderPath(bytes);
    else
        FilePathManager::saveImageFolderPath(bytes);
}

// Opens the stored folder rather than the field's text; the two match after every successful
// change.
void LocalConfigViewController::onFinderRecordPath() { WQWorkspace::openPath(FilePathManager::videoFolderPath()); }

void LocalConfigViewController::onFinderImagePath() { WQWorkspace::openPath(FilePathManager::imageFolderPath()); }

void LocalConfigViewController::onChooseRecordPath() {
    WQOpenPanelOptions options;
    options.prompt = "Choose";
    options.directory = _recordTextField->text();
    // The panel opens at the folder in use; a cancelled panel gives no value and changes nothing.
    if (std::optional<QString> chosen = WQOpenPanel::run(options, this)) applyFolder(true, *chosen);
}

void LocalConfigViewController::onChooseImagePath() {
    WQOpenPanelOptions options;
    options.prompt = "Choose";
    options.directory = _imageTextField->text();
    if (std::optional<QString> chosen = WQOpenPanel::run(options, this)) applyFolder(false, *chosen);
}

void LocalConfigViewController::onChangeRecordPath() {
    // The picked component goes through the same writability check as a folder chosen with Choose.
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
    // Keeps the first three menu items and deletes the rest. The list is a copy, so removing items
    // does not shift it; with five items, those at indices 4 and 3 go.
    for (int i = static_cast<int>(items.size()) - 1; i >= 3; --i) {
        menu->removeAction(items[i]);
        delete items[i];
    }
}

void LocalConfigViewController::pathControlWillDisplayOpenPanel(WQPathControl *control, WQOpenPanelOptions &panel) {
    // One directory per choice, existing or newly created; files cannot be picked.
    panel.allowsMultipleSelection = false;
    panel.canChooseDirectories = true;
    panel.canChooseFiles = false;
    panel.resolvesAliases = true;
    panel.prompt = WQLocalized("Choose");
    panel.canCreateDirectories = true;
    // The title tells which of the two folders is being chosen.
    panel.title = control == _imagePathControl ? WQLocalized("Choose a directory of images")
                                               : WQLocalized("Choose a directory of record");
}

// ---------------------------------------------------------------- lock

namespace {
// The typed text as the store takes it; the caller wipes it once used.
std::string PasswordText(const QLineEdit *field) { return field->text().toStdString(); }

void Wipe(std::string &secret) {
    // Overwrites the bytes through WipeSecret before clear, because clear alone leaves them in the
    // buffer.
    WipeSecret(secret.data(), secret.size());
    secret.clear();
}
}  // namespace

void LocalConfigViewController::passwordAlert(const QString &text) {
    WQAlertRequest request;
    request.informativeText = text;
    request.buttons = QStringList{"OK"};
    WQAlert::run(request, this);
}

void LocalConfigViewController::lockNotSavedAlert() {
    passwordAlert(WQLocalized("The password settings could not be saved; they are as they were."));
}

bool LocalConfigViewController::saveUser(PlistDict &user, bool lockOn) {
    // A copy of the store's whole data, put back if saving fails after the user was added.
    const PlistDict before = store().userManagerData();
    const bool added = store().addUser(user);
    // The password copy inside user is wiped whether or not the add worked.
    Wipe(std::get<std::string>(user[kLoginPassword].value));
    if (!added) return false;
    // With lockOn the lock is switched on, which saves the store; otherwise the store is only
    // saved. Either false result rolls the store back to before and tells the user.
    if (lockOn ? store().setLoginUserCheck(true) : store().saved()) return true;
    store().setUserManagerData(before);
    lockNotSavedAlert();
    return false;
}

void LocalConfigViewController::onModifyLoginUserCheck() {
    // The checkbox has already flipped when clicked, so on is the requested state.
    const bool on = _pwdProtectButton->isChecked();
    auto &nc = WQNotificationCenter::defaultCenter();
    if (on && store().userCount() == 0) {
        // The lock stays off until a first password is confirmed.
        _modifyPwdButton->hide();
        showPasswordForm(_newPwdBox);
        setPwdProtectBoxHeight(kPwdFirst);
        return;
    }
    // Any other change is saved at once.
    if (!store().setLoginUserCheck(on)) {
        // The lock is as it was: so is its switch, and nobody hears of it.
        _pwdProtectButton->setChecked(!on);
        lockNotSavedAlert();
        return;
    }
    // Turning the lock on when a user already exists needs no form, and Modify comes back.
    if (on) {
        _modifyPwdButton->show();
        nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(1));
        return;
    }
    // Turning the lock off closes whichever form is open. The notification carries 0 for off and 1
    // for on.
    setPwdProtectBoxHeight(kPwdShort);
    nc.post(WQNotificationName::ChanngeUserLoginCheck, std::any(0));
}

void LocalConfigViewController::onAddLoginUserPwd() {
    // Both texts are copied out of the fields; every path below wipes both copies before
    // returning.
    std::string password = PasswordText(_newPwdTextField), confirm = PasswordText(_newConfirmPwdTextField);
    const bool same = password == confirm;
    // confirm is no longer needed once compared, whether or not it matched.
    Wipe(confirm);
    if (!same) {
        Wipe(password);
        passwordAlert("The password you input are not identical.");
        return;
    }
    // The first user is given the administrator name.
    PlistDict user{{kLoginPassword, PlistValue(password)}, {kLoginUserName, PlistValue(kLoginAdminName)}};
    Wipe(password);
    // Neither the password nor the lock when it cannot be saved: the form
    // stays for another try.
    if (!saveUser(user, /*lockOn=*/true)) return;
    // Only a saved password and lock are announced.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::ChanngeUserLoginCheck, std::any(1));
    // On success the form closes, Modify appears and both fields are emptied.
    setPwdProtectBoxHeight(kPwdShort);
    _modifyPwdButton->show();
    _newPwdTextField->clear();
    _newConfirmPwdTextField->clear();
}

// Picks the change form first, then sets the height that shows it, in that order.
void LocalConfigViewController::onClickModifyPwd() {
    _modifyCancelButton->show();
    showPasswordForm(_modifyBox);
    setPwdProtectBoxHeight(kPwdChange);
}

// Closes the form without clearing its fields.
void LocalConfigViewController::onCancelModifyPwd() {
    setPwdProtectBoxHeight(kPwdShort);
    _modifyCancelButton->hide();
}

void LocalConfigViewController::onModifyLoginPwdOK() {
    // The new pair is compared before the old password is checked, so a mismatch needs no store
    // lookup.
    std::string fresh = PasswordText(_modifyNewPwdTF), confirm = PasswordText(_modifyConPwdTF);
    const bool same = fresh == confirm;
    Wipe(confirm);
    if (!same) {
        Wipe(fresh);
        passwordAlert("The password you input are not identical.");
        return;
    }
    PlistDict old{{kLoginUserName, PlistValue(kLoginAdminName)},
                  {kLoginPassword, PlistValue(PasswordText(_modifyOldPwdTF))}};
    // The old password is checked against the administrator user, and its copy is wiped right
    // after.
    const bool known = store().checkUser(old);
    Wipe(std::get<std::string>(old[kLoginPassword].value));
    if (!known) {
        Wipe(fresh);
        passwordAlert("Invalid old password.");
        return;
    }
    PlistDict user{{kLoginUserName, PlistValue(kLoginAdminName)}, {kLoginPassword, PlistValue(fresh)}};
    Wipe(fresh);
    // The old password still holds when the new one cannot be saved.
    if (!saveUser(user, /*lockOn=*/false)) return;
    // The lock state is left as it was (lockOn false). On success the form closes and all three
    // fields are emptied.
    setPwdProtectBoxHeight(kPwdShort);
    _modifyCancelButton->hide();
    _modifyOldPwdTF->clear();
    _modifyNewPwdTF->clear();
    _modifyConPwdTF->clear();
}
