// The controls of the enrolment dialog: their names, texts, places and tab
// order, built in the order of the form's controls.
#pragma once

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

struct TfrmAcmeControls {
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLineEdit* dbServerURL = nullptr;
    QLineEdit* edtContact = nullptr;
    QPlainTextEdit* edtAltNames = nullptr;
    QComboBox* edtStaging = nullptr;
    QPushButton* btnLoad = nullptr;
    QPushButton* btnSave = nullptr;
    QPlainTextEdit* cxResults = nullptr;
    QPushButton* btRegister = nullptr;
    QPushButton* btFinalize = nullptr;
    QPushButton* btUnregister = nullptr;
    QPlainTextEdit* mmHTTP = nullptr;
    QCheckBox* cbHTTPChallenges = nullptr;
};

// Sets up the form itself (name, caption, font, fixed size, centred) and
// creates its controls as its children; the form owns them.
void BuildAcmeControls(QWidget& form, TfrmAcmeControls& controls);
