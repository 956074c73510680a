#pragma once
// The device sheet: a small window in which a device's name, address, port,
// user, password and channel count are typed. OK checks the input and hands a
// new VRQDeviceItem to its delegate; the delegate closes the sheet when it
// accepted the item.
#include <QDialog>
#include <memory>

#include "VRQDeviceItem.h"

class QLabel;
class QLineEdit;
class QPushButton;
class DeviceInfoWindowController;
class NewDeviceManager;

class DeviceInfoDelegate {
public:
    virtual ~DeviceInfoDelegate() = default;
    // deviceInfoWindowController:addDevice:
    virtual void deviceInfoWindowController(DeviceInfoWindowController *sheet, std::shared_ptr<VRQDeviceItem> item) = 0;
    // deviceInfoWindowController:editDevice:from:
    virtual void deviceInfoWindowController(DeviceInfoWindowController *sheet, std::shared_ptr<VRQDeviceItem> item,
                                            std::shared_ptr<VRQDeviceItem> from) = 0;
};

// Accepted ranges of the sheet.
constexpr long long kDevicePortMax = 65535;
constexpr long long kDeviceChannelMax = kDeviceChannelLimit;

class DeviceInfoWindowController : public QDialog {
    Q_OBJECT
public:
    // store: where the default name's number comes from (count + 1).
    explicit DeviceInfoWindowController(NewDeviceManager *store, QWidget *parent = nullptr);

    DeviceInfoDelegate *delegate() const { return _delegate; }
    void setDelegate(DeviceInfoDelegate *delegate) { _delegate = delegate; }

    // With an item: fills the fields from it (editing). Without: the default
    // name "Device <count + 1>" (adding).
    void setDevice(std::shared_ptr<VRQDeviceItem> device);
    std::shared_ptr<VRQDeviceItem> device() const { return _device; }

    void onOK();
    void onCancel();

    // The leading integer of a text, like a number typed into a field: leading
    // blanks, an optional sign, digits; 0 when there is none; saturates.
    // The first field, in the sheet's order, whose text is refused: a name
    // or address empty or of blanks only, a port outside 1..65535, a channel
    // count outside 1..kDeviceChannelMax; null when all are accepted.
    QLineEdit *invalidField() const;
    static long long integerValue(const QString &text);

    QLineEdit *nameTextField() const { return _nameTextField; }
    QLineEdit *addressTextField() const { return _addressTextField; }
    QLineEdit *portTextField() const { return _portTextField; }
    QLineEdit *usernameTextField() const { return _usernameTextField; }
    QLineEdit *passwordTextField() const { return _passwordTextField; }
    QLineEdit *maxChannelTextField() const { return _maxChannelTextField; }
    QPushButton *okButton() const { return _okButton; }
    QPushButton *cancelButton() const { return _cancelButton; }

private:
    void awakeFromNib();

    DeviceInfoDelegate *_delegate = nullptr;
    NewDeviceManager *_store;
    QLabel *_nameLabel, *_addressLabel, *_portLabel, *_usernameLabel, *_passwordLabel, *_maxChannelLabel;
    QLineEdit *_nameTextField, *_addressTextField, *_portTextField, *_usernameTextField, *_passwordTextField,
        *_maxChannelTextField;
    QPushButton *_okButton, *_cancelButton;
    std::shared_ptr<VRQDeviceItem> _device;
};
