// The settings dialog: the five database settings of "chatrelay.ini" in the
// service's folder, read at the first paint and written on OK.
#pragma once

#include "common/database_settings.h"

#include <QDialog>
#include <QIcon>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

class TfrmSettings : public QDialog {
    Q_OBJECT

public:
    explicit TfrmSettings(QWidget* parent = nullptr);
    ~TfrmSettings() noexcept override;

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLineEdit* dbServer;
    QLineEdit* dbClientDLL;
    QIcon ImageList1;
    QLineEdit* dbUserName;
    QLineEdit* dbpassword;
    QLineEdit* yrnCRMDB;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    // Key is a Qt key code, in-out; Shift the modifiers held.
    void FormKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    void dbClientDLLRightButtonClick(QObject* Sender);
    void btnCancelClick(QObject* Sender);
    void dbServerKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);
    void btnOKClick(QObject* Sender);
    void FormPaint(QObject* Sender);

    // The button on dbClientDLL.
    QAction* right_button() const { return m_right_button; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool is_edit(QObject* object) const;

    QAction* m_right_button = nullptr;
    // FormPaint runs on the first paint only.
    bool m_paint_hooked = true;
};

// Created hidden by the program's main and never shown.
extern TfrmSettings* frmSettings;

// A dialog shown modally and freed when it closes: what the service module
// shows at installation when a display is there.
void exec_settings_dialog();
