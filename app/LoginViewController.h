#pragma once
// The lock's login view: shown instead of the live view while the lock is on,
// and by the toolbar's Logout. A correct password (any user name) tells the
// delegate, which brings the live view and the toolbar back.
#include <QPointer>

#include "BaseViewController.h"
#include "ViewRegistry.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class UserManager;

class LoginViewController : public BaseViewController {
    Q_OBJECT
public:
    // store: the lock's store (the application's when null).
    explicit LoginViewController(QWidget *parent = nullptr, UserManager *store = nullptr);

    LoginResultDelegate *delegate() const { return _delegate; }
    void setDelegate(LoginResultDelegate *delegate) { _delegate = delegate; }

    // Checks the password field. With no password stored there is nothing to
    // check: the register-first alert, then the delegate is told as for a
    // correct password.
    void onLogin();
    // Ends the process (status 0) the way the window's Exit does.
    void onExit();
    void onRegister() {}

    QLineEdit *userNameTextField() const { return _userNameTextField; }
    QLineEdit *passwordTextField() const { return _passwordTextField; }
    QLabel *passwordLabel() const { return _passwordLabel; }
    QLabel *appnameLabel() const { return _appnameLabel; }
    QPushButton *loginButton() const { return _loginButton; }
    QPushButton *exitButton() const { return _exitButton; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void awakeFromNib();
    UserManager &store() const;

    QGroupBox *_userInfoBox = nullptr;
    QLineEdit *_userNameTextField = nullptr;
    QLineEdit *_passwordTextField = nullptr;
    QLabel *_passwordLabel = nullptr;
    QPushButton *_loginButton = nullptr;
    QPushButton *_exitButton = nullptr;
    QPushButton *_registerButton = nullptr;
    LoginResultDelegate *_delegate = nullptr;
    QLabel *_appnameLabel = nullptr;
    UserManager *_store = nullptr;
};
