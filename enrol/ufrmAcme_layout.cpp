// The enrolment dialog's controls, as the form lays them out.
#include "enrol/ufrmAcme_layout.h"

#include "ui/dialog_font.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <iterator>

namespace {

constexpr char k_caption[] = "Generate Lets Encrypt (ACME) key";
constexpr char k_register_hint[] = "Request a certificate for the specified domain";

// Sizes the label's width to its text with adjustSize and then fixes its height at 13, so the
// form's font must already be set when this runs; BuildAcmeControls sets it before building any
// control.
QLabel* add_label(QWidget* form, const char* name, const char* text, int left, int top)
{
    auto* control = new QLabel(text, form);
    control->setObjectName(name);
    control->move(left, top);
    control->adjustSize();
    control->resize(control->width(), 13);
    return control;
}

// Tab changes focus instead of typing a tab character, so the chain from set_tab_order passes
// through the memos; scroll chooses a vertical bar that is always shown or never shown.
QPlainTextEdit* add_memo(QWidget* form, const char* name, QRect geometry, bool scroll)
{
    auto* control = new QPlainTextEdit(form);
    control->setObjectName(name);
    control->setGeometry(geometry);
    control->setTabChangesFocus(true);
    control->setVerticalScrollBarPolicy(scroll ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    return control;
}

// Every button shares the same left edge and size, so only top varies between them; when tab_stop
// is false the button still takes focus on a click, but Tab skips it.
QPushButton* add_button(QWidget* form, const char* name, const char* text, int top, bool tab_stop)
{
    auto* control = new QPushButton(text, form);
    control->setObjectName(name);
    control->setGeometry(488, top, 121, 25);
    control->setAutoDefault(false);
    if (!tab_stop)
        control->setFocusPolicy(Qt::ClickFocus);
    return control;
}

void build_labels(QWidget* form, TfrmAcmeControls& c)
{
    c.Label1 = add_label(form, "Label1", "Domain name for certificate: ", 16, 8);
    c.Label2 = add_label(form, "Label2", "Contact name: ", 16, 35);
    c.Label3 = add_label(form, "Label3", "Alt Names: ", 16, 67);
    c.Label4 = add_label(form, "Label4", "Mode: ", 16, 162);
    // Built by hand rather than through add_label because it uses a bold copy of the form's font,
    // set before adjustSize so the measured width fits the bold text.
    c.Label5 = new QLabel("Status", form);
    c.Label5->setObjectName("Label5");
    QFont bold = form->font();
    bold.setBold(true);
    c.Label5->setFont(bold);
    c.Label5->move(16, 431);
    c.Label5->adjustSize();
    c.Label5->resize(c.Label5->width(), 13);
}

// Created in the order of the form's controls.
void build_inputs(QWidget* form, TfrmAcmeControls& c)
{
    c.dbServerURL = new QLineEdit(form);
    c.dbServerURL->setObjectName("dbServerURL");
    c.dbServerURL->setGeometry(161, 8, 321, 21);
    c.edtContact = new QLineEdit(form);
    c.edtContact->setObjectName("edtContact");
    c.edtContact->setGeometry(161, 35, 184, 21);
    c.edtContact->setPlaceholderText("name@example.com");
    c.edtAltNames = add_memo(form, "edtAltNames", { 161, 67, 321, 89 }, false);
    c.edtStaging = new QComboBox(form);
    c.edtStaging->setObjectName("edtStaging");
    // Editable with NoInsert: the user may type an entry, but pressing Enter does not add it to
    // the list; index 1 starts the box on "Production".
    c.edtStaging->setEditable(true);
    c.edtStaging->setInsertPolicy(QComboBox::NoInsert);
    c.edtStaging->addItems({ "Staging", "Production" });
    c.edtStaging->setCurrentIndex(1);
    c.edtStaging->setGeometry(161, 162, 121, 21);
    c.btnLoad = add_button(form, "btnLoad", "Load Certificate...", 8, false);
    c.btnSave = add_button(form, "btnSave", "Save Certificate...", 37, false);
    c.cxResults = add_memo(form, "cxResults", { 16, 189, 466, 236 }, true);
    c.btRegister = add_button(form, "btRegister", "Register", 66, true);
    c.btRegister->setToolTip(k_register_hint);
    c.btFinalize = add_button(form, "btFinalize", "Finalize", 95, true);
    c.btFinalize->setToolTip(k_register_hint);
    // Starts disabled; TfrmAcme::enable_finalize_for_order turns it on only while there is an
    // order to continue.
    c.btFinalize->setEnabled(false);
    c.btUnregister = add_button(form, "btUnregister", "Unregister", 124, true);
    c.btUnregister->setToolTip("Revoke the certificate displayed in the memo");
    c.mmHTTP = add_memo(form, "mmHTTP", { 16, 450, 466, 170 }, true);
    c.cbHTTPChallenges = new QCheckBox("Process HTTP Challenges", form);
    c.cbHTTPChallenges->setObjectName("cbHTTPChallenges");
    c.cbHTTPChallenges->setGeometry(338, 162, 144, 17);
    // Like btnLoad and btnSave, the check box takes focus by a click only, so Tab passes over it
    // even though it ends the chain below.
    c.cbHTTPChallenges->setFocusPolicy(Qt::ClickFocus);
    c.cbHTTPChallenges->setChecked(true);
}

void set_tab_order(const TfrmAcmeControls& c)
{
    // The array must hold every control of the chain, all already created: a null entry would
    // reach setTabOrder and setFocus.
    QWidget* order[] = { c.dbServerURL, c.edtContact, c.edtAltNames, c.edtStaging, c.btnLoad, c.btnSave,
        c.cxResults, c.btRegister, c.btFinalize, c.btUnregister, c.mmHTTP, c.cbHTTPChallenges };
    // Links each control to the next one, so the twelve entries give eleven calls; i + 1 < size
    // stops before the last entry has no successor.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
    c.dbServerURL->setFocus();
}

} // namespace

void BuildAcmeControls(QWidget& form, TfrmAcmeControls& controls)
{
    form.setObjectName("frmAcme");
    form.setWindowTitle(k_caption);
    form.setFont(DialogFont());
    // Fixing the size first lets form.rect() below give the final centre.
    form.setFixedSize(623, 633);
    // Moves the form so that its centre lands on the centre of the screen's free area. For
    // example, a 1920x1040 area has its centre at (959, 519) and the form's centre is (311, 316),
    // so the form moves to (648, 203). Without a primary screen the form stays where Qt places it.
    if (const QScreen* screen = QApplication::primaryScreen())
        form.move(screen->availableGeometry().center() - form.rect().center());

    // Labels, then inputs, then the tab order, which needs every pointer filled in by the two
    // calls before it.
    build_labels(&form, controls);
    build_inputs(&form, controls);
    set_tab_order(controls);
}
