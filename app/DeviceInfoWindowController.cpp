/*
 * Builds a dialog for a device's name, address, port, user, password and channel count, filled
 * either from an existing device or with defaults and a numbered name. OK checks the fields in
 * sheet order, alerting about and focusing the first bad one; otherwise it packs them into a new
 * VRQDeviceItem for the delegate, along with the edited device if there is one. Cancel only
 * closes.
 */
#include "DeviceInfoWindowController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <climits>

#include "Localization.h"
#include "NewDeviceManager.h"
#include "WQAlert.h"
#include "WQLog.h"

DeviceInfoWindowController::DeviceInfoWindowController(NewDeviceManager *store, QWidget *parent)
    : QDialog(parent, Qt::Dialog), _store(store) {
    setObjectName("DeviceInfoWindowController");
    auto *grid = new QGridLayout(this);
    // Adds one labelled field on grid row r, label right-aligned in column 0; label texts are set
    // later by awakeFromNib.
    auto row = [&](QLabel *&label, QLineEdit *&field, const char *name, int r) {
        label = new QLabel(this);
        field = new QLineEdit(this);
        field->setObjectName(name);
        field->setMinimumWidth(220);
        grid->addWidget(label, r, 0, Qt::AlignRight);
        grid->addWidget(field, r, 1);
    };
    row(_nameLabel, _nameTextField, "nameTextField", 0);
    row(_addressLabel, _addressTextField, "addressTextField", 1);
    row(_portLabel, _portTextField, "portTextField", 2);
    row(_usernameLabel, _usernameTextField, "usernameTextField", 3);
    row(_passwordLabel, _passwordTextField, "passwordTextField", 4);
    row(_maxChannelLabel, _maxChannelTextField, "maxChannelTextField", 5);
    _passwordTextField->setEchoMode(QLineEdit::Password);
    // What a new device starts with.
    _portTextField->setText("8000");
    _usernameTextField->setText("admin");
    _maxChannelTextField->setText("4");

    auto *buttons = new QHBoxLayout;
    _cancelButton = new QPushButton(this);
    _okButton = new QPushButton(this);
    _okButton->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(_cancelButton);
    buttons->addWidget(_okButton);
    grid->addLayout(buttons, 6, 0, 1, 2);
    connect(_okButton, &QPushButton::clicked, this, [this] { onOK(); });
    connect(_cancelButton, &QPushButton::clicked, this, [this] { onCancel(); });
    awakeFromNib();
}

void DeviceInfoWindowController::awakeFromNib() {
    _nameLabel->setText(WQLocalized("Device name"));
    _addressLabel->setText(WQLocalized("Address"));
    _portLabel->setText(WQLocalized("Port"));
    _usernameLabel->setText(WQLocalized("User name"));
    _passwordLabel->setText(WQLocalized("Password"));
    _maxChannelLabel->setText(WQLocalized("Max channel"));
    _okButton->setText(WQLocalized("OK"));
    _cancelButton->setText(WQLocalized("Cancel"));
}

void DeviceInfoWindowController::setDevice(std::shared_ptr<VRQDeviceItem> device) {
    // An existing device overwrites the defaults field by field; absent values show as empty text,
    // so a missing port or channel count leaves that field blank.
    if (device) {
        _device = std::move(device);
        auto text = [](const std::optional<std::string> &v) { return QString::fromStdString(v.value_or("")); };
        auto num = [](const std::optional<int64_t> &v) { return v ? QString::number(*v) : QString(); };
        _nameTextField->setText(text(_device->name()));
        _addressTextField->setText(text(_device->address()));
        _portTextField->setText(num(_device->port()));
        _usernameTextField->setText(text(_device->user()));
        _passwordTextField->setText(text(_device->password()));
        _maxChannelTextField->setText(num(_device->numChannel()));
        return;
    }
    // A new device is named after the store's count plus one: with 3 devices and "Device" as the
    // localized word, the name is "Device 4"; without a store it is "Device 1".
    const int count = _store ? _store->count() : 0;
    QString name = QString("%1 %2").arg(WQLocalized("Device")).arg(count + 1);
    _nameTextField->setText(name);
    WQLog("%s DEFNAME %s", "nameTextField", name.toUtf8().constData());
}

// Skips leading blanks, takes an optional sign and then digits, and ignores whatever follows them,
// so " 80x" gives 80 and "abc" gives 0.
long long DeviceInfoWindowController::integerValue(const QString &text) {
    const std::string s = text.toStdString();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int digit = s[i] - '0';
        // Stops before value*10+digit could pass LLONG_MAX and returns the end of the sign's range
        // instead, so an overlong port reads as huge and then fails the range check.
        if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Returns the first failing field in sheet order, or null when all pass; user and password may be
// empty.
QLineEdit *DeviceInfoWindowController::invalidField() const {
    const long long port = integerValue(_portTextField->text());
    const long long channels = integerValue(_maxChannelTextField->text());
    // A name or address of blanks only names nothing; a port outside
    // 1..65535 reaches no device, and the channel count sizes the channel
    // list. Checked in the order of the sheet.
    if (_nameTextField->text().trimmed().isEmpty()) return _nameTextField;
    if (_addressTextField->text().trimmed().isEmpty()) return _addressTextField;
    // For example, "0", "-5" and "abc" all fail here, since text that is no number reads as 0.
    if (port <= 0 || port > kDevicePortMax) return _portTextField;
    if (channels <= 0 || channels > kDeviceChannelMax) return _maxChannelTextField;
    return nullptr;
}

void DeviceInfoWindowController::onOK() {
    if (QLineEdit *wrong = invalidField()) {
        const QLabel *label = wrong == _nameTextField      ? _nameLabel
                              : wrong == _addressTextField ? _addressLabel
                              : wrong == _portTextField    ? _portLabel
                                                           : _maxChannelLabel;
        WQAlertRequest alert;
        alert.informativeText = WQLocalized("Please iuput the right device information!") + "\n" +
                                WQLocalized("Check the field: %1").arg(label->text());
        alert.buttons = QStringList{WQLocalized("OK")};
        WQAlert::run(alert, this);
        wrong->setFocus();
        return;
    }
    // Parses the checked texts again, dropping any trailing non-digits: a port of "8000abc" is
    // stored as 8000.
    const long long port = integerValue(_portTextField->text());
    const long long channels = integerValue(_maxChannelTextField->text());
    auto item = std::make_shared<VRQDeviceItem>();
    item->setName(_nameTextField->text().toStdString());
    item->setAddress(_addressTextField->text().toStdString());
    item->setPort(port);
    item->setUser(_usernameTextField->text().toStdString());
    item->setPassword(_passwordTextField->text().toStdString());
    item->setNumChannel(channels);
    // Without a delegate the built item is dropped; on success this method does not close the
    // dialog.
    if (!_delegate) return;
    // An edit passes the original device along with the new item; an added device gets only the
    // item.
    if (_device)
        _delegate->deviceInfoWindowController(this, item, _device);
    else
        _delegate->deviceInfoWindowController(this, item);
}

void DeviceInfoWindowController::onCancel() { close(); }
