/*
 * Builds the lock's login screen: an enlarged title and a fixed-width box holding the user name,
 * password field and buttons, centred by stretches. awakeFromNib fills in the labels' texts and
 * pre-fills the first stored user's name. onLogin copies the typed password into a dictionary for
 * the store's check, then hands that copy to WipeSecret. It tells the delegate on success or when
 * no user exists. Exit ends the process.
 */
#include "LoginViewController.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ConfigParamTool.h"
#include "Localization.h"
#include "Secrets.h"
#include "UserManager.h"
#include "WQAlert.h"
#include "WQLog.h"
#include "WQP2PWindowController.h"

namespace {
// The lock's own alerts: the text itself is the message, as it is, not
// looked up in the localization table.
void LockAlert(const QString &text, QWidget *parent) {
    WQAlertRequest request;
    request.messageText = text;
    request.buttons = QStringList{WQLocalized("OK")};
    request.style = WQAlertRequest::Warning;
    WQAlert::run(request, parent);
}
}  // namespace

LoginViewController::LoginViewController(QWidget *parent, UserManager *store)
    : BaseViewController(parent), _store(store) {
    setObjectName("LoginViewController");
    _appnameLabel = new QLabel(this);
    _appnameLabel->setObjectName("appnameLabel");
    _appnameLabel->setAlignment(Qt::AlignCenter);
    QFont big = _appnameLabel->font();
    // The title is 8 points larger than the label's default font, and bold.
    big.setPointSize(big.pointSize() + 8);
    big.setBold(true);
    _appnameLabel->setFont(big);

    _userInfoBox = new QGroupBox(this);
    _userInfoBox->setObjectName("userInfoBox");
    _userInfoBox->setFixedWidth(360);
    _userNameTextField = new QLineEdit(_userInfoBox);
    _userNameTextField->setObjectName("userNameTextField");
    _passwordLabel = new QLabel(_userInfoBox);
    _passwordTextField = new QLineEdit(_userInfoBox);
    _passwordTextField->setObjectName("passwordTextField");
    _passwordTextField->setEchoMode(QLineEdit::Password);
    _loginButton = new QPushButton(_userInfoBox);
    _loginButton->setObjectName("loginButton");
    _loginButton->setDefault(true);
    _exitButton = new QPushButton(_userInfoBox);
    _exitButton->setObjectName("exitButton");
    _registerButton = new QPushButton(_userInfoBox);
    _registerButton->setObjectName("registerButton");
    _registerButton->hide();   // registering is done in the configuration view

    auto *grid = new QGridLayout(_userInfoBox);
    auto *userLabel = new QLabel(_userInfoBox);
    userLabel->setText(WQLocalized("User"));
    grid->addWidget(userLabel, 0, 0);
    grid->addWidget(_userNameTextField, 0, 1, 1, 2);
    grid->addWidget(_passwordLabel, 1, 0);
    grid->addWidget(_passwordTextField, 1, 1, 1, 2);
    grid->addWidget(_registerButton, 2, 0);
    grid->addWidget(_exitButton, 2, 1);
    grid->addWidget(_loginButton, 2, 2);

    auto *column = new QVBoxLayout(this);
    // Stretches of 2 above and 3 below place the content a little above the vertical centre.
    column->addStretch(2);
    column->addWidget(_appnameLabel, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(_userInfoBox, 0, Qt::AlignHCenter);
    column->addStretch(3);

    connect(_loginButton, &QPushButton::clicked, this, [this] { onLogin(); });
    connect(_passwordTextField, &QLineEdit::returnPressed, this, [this] { onLogin(); });
    connect(_exitButton, &QPushButton::clicked, this, [this] { onExit(); });
    connect(_registerButton, &QPushButton::clicked, this, [this] { onRegister(); });
    // Runs last because it sets texts on widgets that must already exist.
    awakeFromNib();
}

// Looked up on every call, so with no store given every check uses defaultUserManager.
UserManager &LoginViewController::store() const { return _store ? *_store : UserManager::defaultUserManager(); }

void LoginViewController::awakeFromNib() {
    _passwordLabel->setText(WQLocalized("Password"));
    _loginButton->setText(WQLocalized("Login"));
    _exitButton->setText(WQLocalized("Exit"));
    _appnameLabel->setText(QString("%1 For Linux").arg(QString::fromStdString(ConfigParamTool::appName())));
    // Only the first user's kLoginUserName is used. A missing list, an empty list, a
    // non-dictionary entry or a non-text value leaves the field empty.
    if (const PlistArray *users = store().allUser()) {
        if (!users->empty() && users->front().dict()) {
            auto it = users->front().dict()->find(kLoginUserName);
            if (it != users->front().dict()->end() && it->second.text())
                _userNameTextField->setText(QString::fromStdString(*it->second.text()));
        }
    }
}

void LoginViewController::showEvent(QShowEvent *event) {
    BaseViewController::showEvent(event);
    // Focus goes to the password on every show, since the user name is usually pre-filled.
    _passwordTextField->setFocus();
}

void LoginViewController::onLogin() {
    if (store().userCount() == 0) {
        LockAlert(QString::fromUtf8("请先注册用户"), this);
        // No password is stored, so there is nothing to check: a window
        // locked by Logout (or by a hand-edited file) opens again.
        if (_delegate) _delegate->loginSuccess(true);
        return;
    }
    // The typed text is copied into a dictionary under kLoginPassword, the form checkUser takes.
    PlistDict given{{kLoginPassword, PlistValue(_passwordTextField->text().toStdString())}};
    WQLog("Pass check");
    const bool unlocked = store().checkUser(given);
    // The copy is reached through the dictionary and passed to WipeSecret only after checkUser, so
    // the check still sees the typed text.
    std::string &typed = std::get<std::string>(given[kLoginPassword].value);
    WipeSecret(typed.data(), typed.size());
    if (unlocked) {
        // The field is cleared only on success; after a wrong password the typed text stays in the
        // field.
        _passwordTextField->clear();
        if (_delegate) _delegate->loginSuccess(true);
        return;
    }
    // Passed as is, so this text is not run through the localization table.
    LockAlert("Password error", this);
}

// Terminates with status 0 and never returns to the caller.
void LoginViewController::onExit() { WQP2PWindowController::terminateProcess(0); }
