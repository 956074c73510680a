#pragma once
// The configuration page: the snapshot and recording folders, the password
// lock (first password, Protection on and off, change of password), whether
// tiles show their title, the longest local recording in minutes and the
// playback priority. Every change is stored at once; the live view hears of
// the lock, the title and the priority through their notifications.
//
// Layout: five boxes stacked from the top, 20 points apart: media folders,
// password (the Protection switch and its buttons, and under them the
// first-password form, the change-password form or neither), title,
// recording, priority. Qt layouts place them, so longer texts and larger
// fonts widen the page rather than cut it.
#include <QPointer>

#include "BaseViewController.h"
#include "PropertyList.h"
#include "WQPathControl.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QToolButton;
class UserManager;
class WQStepper;

class LocalConfigViewController : public BaseViewController, public WQPathControlDelegate {
    Q_OBJECT
public:
    // store: the lock's store (the application's when null).
    explicit LocalConfigViewController(QWidget *parent = nullptr, UserManager *store = nullptr);

    // The longest recording the minutes field accepts.
    static constexpr int kMaxRecordMinutes = 1440;

    void layoutSubviews();
    // 60: the switch alone; more: the form last chosen (first password, or
    // change of password) under it.
    void setPwdProtectBoxHeight(int height);
    int pwdProtectBoxHeight() const { return _pwdBoxHeight; }

    // Minutes: stores 1 to kMaxRecordMinutes (× 60 seconds); any other text
    // stores nothing and is shown as refused. onOKSetMaxRecordTime (OK,
    // Return, leaving the field) then also alerts and shows the stored value
    // again. controlTextDidChange (each keystroke) stores nothing: it only
    // shows whether the text would be accepted.
    bool onSetMaxRecordTime();
    void onOKSetMaxRecordTime();
    void controlTextDidChange();
    bool maxRecordRefused() const { return _maxRecordRefused; }
    static QString minutesRangeText();
    void onSetPriorityType();
    void onShowTittle();
    void onFinderRecordPath();
    void onFinderImagePath();
    void onChooseRecordPath();
    void onChooseImagePath();
    void onChangeRecordPath();
    void onChangeImagePath();
    void pathControlWillPopUpMenu(WQPathControl *control, QMenu *menu) override;
    void pathControlWillDisplayOpenPanel(WQPathControl *control, WQOpenPanelOptions &panel) override;
    void onModifyLoginUserCheck();
    void onAddLoginUserPwd();
    void onClickModifyPwd();
    void onCancelModifyPwd();
    void onModifyLoginPwdOK();

    // A folder recordings or snapshots can be written into: an existing
    // folder in which a file can really be made.
    static bool isWritableFolder(const std::string &path);

    // Controls, for tests and the layout.
    QGroupBox *pathManagerBox() const { return _pathManagerBox; }
    QGroupBox *pwdProtectBox() const { return _pwdProtectBox; }
    QGroupBox *pwdLayoutBox() const { return _pwdLayoutBox; }
    QGroupBox *newPwdBox() const { return _newPwdBox; }
    QGroupBox *modifyBox() const { return _modifyBox; }
    QStackedWidget *pwdForms() const { return _pwdForms; }
    QLabel *recordRangeLabel() const { return _recordRangeLabel; }
    QGroupBox *showTittleBox() const { return _showTittleBox; }
    QGroupBox *recordSetBox() const { return _recordSetBox; }
    QGroupBox *priorityBox() const { return _priorityBox; }
    QLineEdit *imageTextField() const { return _imageTextField; }
    QLineEdit *recordTextField() const { return _recordTextField; }
    QPushButton *imageButton() const { return _imageButton; }
    QPushButton *videoButton() const { return _videoButton; }
    WQPathControl *imagePathControl() const { return _imagePathControl; }
    WQPathControl *recordPathControl() const { return _recordPathControl; }
    QCheckBox *pwdProtectButton() const { return _pwdProtectButton; }
    QPushButton *modifyPwdButton() const { return _modifyPwdButton; }
    QPushButton *modifyCancelButton() const { return _modifyCancelButton; }
    QLineEdit *newPwdTextField() const { return _newPwdTextField; }
    QLineEdit *newConfirmPwdTextField() const { return _newConfirmPwdTextField; }
    QLineEdit *modifyOldPwdTF() const { return _modifyOldPwdTF; }
    QLineEdit *modifyNewPwdTF() const { return _modifyNewPwdTF; }
    QLineEdit *modifyConPwdTF() const { return _modifyConPwdTF; }
    QCheckBox *showTittleButton() const { return _showTittleButton; }
    QLineEdit *maxRecordTextField() const { return _maxRecordTextField; }
    WQStepper *recordStepper() const { return _recordStepper; }
    QButtonGroup *priorityMatrix() const { return _priorityMatrix; }
    QRadioButton *priorityCell(int tag) const;

private:
    void awakeFromNib();
    UserManager &store() const;
    void showPasswordForm(QGroupBox *form);
    // Stores a chosen folder when it can be written, showing it in both the
    // text field and the path control; alerts and keeps the old one otherwise.
    void applyFolder(bool record, const QString &path);
    void passwordAlert(const QString &text);
    void lockNotSavedAlert();
    // Stores the user (its typed password wiped afterwards) and saves the
    // file, switching the lock on when lockOn. 1 on success; when the file
    // cannot be written the store is put back as it was and the user told.
    bool saveUser(PlistDict &user, bool lockOn);
    void showMinutesRefused(bool refused);
    void showStoredMinutes();

    // Media folders
    QGroupBox *_pathManagerBox = nullptr;
    QLabel *_imageLabel = nullptr;
    QLabel *_videoLabel = nullptr;
    QLineEdit *_imageTextField = nullptr;
    QLineEdit *_recordTextField = nullptr;
    QPushButton *_imageButton = nullptr;
    QPushButton *_videoButton = nullptr;
    QToolButton *_imageOpenButton = nullptr;
    QToolButton *_recordOpenButton = nullptr;
    // Password
    QGroupBox *_pwdLayoutBox = nullptr;
    QGroupBox *_pwdProtectBox = nullptr;
    QCheckBox *_pwdProtectButton = nullptr;
    QPushButton *_modifyPwdButton = nullptr;
    QPushButton *_modifyCancelButton = nullptr;
    QGroupBox *_newPwdBox = nullptr;
    QLabel *_newPwdLabel = nullptr;
    QLabel *_newConfirmLabel = nullptr;
    QPushButton *_newOKButton = nullptr;
    QLineEdit *_newPwdTextField = nullptr;
    QLineEdit *_newConfirmPwdTextField = nullptr;
    QGroupBox *_modifyBox = nullptr;
    QLineEdit *_modifyOldPwdTF = nullptr;
    QLineEdit *_modifyNewPwdTF = nullptr;
    QLineEdit *_modifyConPwdTF = nullptr;
    QLabel *_modifyOldPwdLabel = nullptr;
    QLabel *_modifyNewPwdLabel = nullptr;
    QLabel *_modifyConPwdLabel = nullptr;
    QPushButton *_modifyPwdOKButton = nullptr;
    QStackedWidget *_pwdForms = nullptr;
    // Title
    QGroupBox *_showTittleBox = nullptr;
    QCheckBox *_showTittleButton = nullptr;
    // Recording
    QGroupBox *_recordSetBox = nullptr;
    QLineEdit *_maxRecordTextField = nullptr;
    WQStepper *_recordStepper = nullptr;
    QLabel *_recordMinTextField = nullptr;
    QPushButton *_recordOKButton = nullptr;
    QLabel *_recordMaxRecordLabel = nullptr;
    QLabel *_recordRangeLabel = nullptr;
    bool _maxRecordRefused = false;
    bool _minutesAlertShown = false;
    // Priority
    QGroupBox *_priorityBox = nullptr;
    QButtonGroup *_priorityMatrix = nullptr;
    QLabel *_priorityLabel = nullptr;
    // Path controls
    WQPathControl *_imagePathControl = nullptr;
    WQPathControl *_recordPathControl = nullptr;

    UserManager *_store = nullptr;
    int _pwdBoxHeight = 60;
};

// A stepper: two small arrows that step an integer within its range.
class WQStepper : public QWidget {
    Q_OBJECT
public:
    explicit WQStepper(QWidget *parent = nullptr);
    int value() const { return _value; }
    // Clamped to the range; no signal.
    void setValue(int value);
    void setRange(int minimum, int maximum);
    int minimum() const { return _minimum; }
    int maximum() const { return _maximum; }
    // One step up (+1) or down (-1), as a click does.
    void step(int delta);

signals:
    void valueStepped(int value);

private:
    int _value = 1;
    int _minimum = 1;
    int _maximum = 100;
};
