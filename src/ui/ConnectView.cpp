/*
 * Shows the screen that guides the user until a phone is open, driven by the model's phase. The
 * constructor creates all widgets once; after that, model signals lead to update(), which fills in
 * the icon and texts and decides which parts are visible. The texts come from static functions
 * that only read the model given to them, so they can be used without a view. The way back to the
 * model is "Try Again", by mouse or by key, which asks it to reconnect.
 */
#include "ConnectView.h"

#include "Icons.h"
#include "Texts.h"
#include "model/AppModel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace ui {

using model::AppModel;
using Kind = model::Phase::Kind;

namespace {

// Our own texts mark bold parts with double asterisks.
QString boldMarkup(const QString &text)
{
    // Escaping comes first, so that special characters in the text are shown as they are. Done
    // after the loop, it would also escape the bold tags added there.
    QString html = text.toHtmlEscaped();
    bool open = false;
    int at;
    // Markers turn into opening and closing tags by turns: around the word Trust, the first starts
    // the bold part and the second ends it. Each pass removes one marker, so the loop ends.
    // Markers must come in pairs, or the last bold part stays open.
    while ((at = html.indexOf(QLatin1String("**"))) >= 0) {
        html.replace(at, 2, open ? QStringLiteral("</b>") : QStringLiteral("<b>"));
        open = !open;
    }
    return html;
}

// The caller names the format, so that Qt does not guess it from the text. Text passed as rich
// text must have gone through boldMarkup(), which escapes it.
QLabel *wrappingLabel(const QString &text, Qt::TextFormat format)
{
    auto *label = new QLabel(text);
    label->setTextFormat(format);
    label->setWordWrap(true);
    return label;
}

QWidget *stepRow(int number, const QString &text)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto *badge = new QLabel(QString::number(number));
    badge->setAlignment(Qt::AlignCenter);
    // The size is fixed because the corner radius of 10 in the style sheet is half of 20, which
    // makes the square a circle.
    badge->setFixedSize(20, 20);
    QFont font = styledFont(TextStyle::callout);
    font.setWeight(QFont::DemiBold);
    badge->setFont(font);
    badge->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: palette(highlight); border-radius: 10px; }"));
    layout->addWidget(badge, 0, Qt::AlignTop);
    layout->addWidget(wrappingLabel(boldMarkup(text), Qt::RichText), 1);
    return row;
}

QWidget *stepsBox()
{
    auto *box = new QFrame;
    // The name limits the style to this one frame. Labels are frames too, so a rule for all frames
    // would also give the texts and the line inside the box a background and round corners.
    box->setObjectName(QStringLiteral("steps"));
    box->setStyleSheet(
        QStringLiteral("QFrame#steps { background: palette(alternate-base); border-radius: 10px; }"));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    // These functions belong to no class, so they borrow ConnectView's tr() to keep their texts in
    // the same translation context as the rest of the screen.
    layout->addWidget(stepRow(1, ConnectView::tr("Connect your phone to this computer with a USB cable.")));
    layout->addWidget(stepRow(2, ConnectView::tr("Unlock your phone.")));
    layout->addWidget(
        stepRow(3, ConnectView::tr("Swipe down from the top of the phone's screen, tap the **USB** "
                                   "notification (“Charging via USB”), and choose **File transfer**.")));
    layout->addWidget(
        stepRow(4, ConnectView::tr("If the phone asks to **allow access to phone data**, tap **Allow**.")));
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto *apple = new QWidget;
    auto *appleLayout = new QHBoxLayout(apple);
    appleLayout->setContentsMargins(0, 0, 0, 0);
    auto *icon = new QLabel;
    icon->setPixmap(symbolIcon(QStringLiteral("iphone")).pixmap(16, 16));
    appleLayout->addWidget(icon, 0, Qt::AlignTop);
    appleLayout->addWidget(
        wrappingLabel(boldMarkup(ConnectView::tr(
                          "**iPhone or iPad?** Just plug it in, unlock it, and tap **Trust** if asked.")),
                      Qt::RichText),
        1);
    layout->addWidget(apple);
    return box;
}

} // namespace

ConnectView::ConnectView(AppModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    // One centred column at most 460 wide: its wrapped texts take the column's width, so their
    // heights follow the lines they really need (a centred label alone gets its own narrow hint).
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    outer->addStretch();
    auto *centre = new QHBoxLayout;
    centre->addStretch(1);
    auto *column = new QWidget;
    column->setMaximumWidth(460);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // With a stretch of 100 against 1 on each side, the column takes nearly all the width until it
    // reaches its maximum. What is left beyond that is shared evenly by the two sides, which keeps
    // it centred.
    centre->addWidget(column, 100);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch();
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);

    // Widgets made without a parent here get one when they are added to the layout, and are
    // deleted with it.
    m_icon = new QLabel;
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setFixedHeight(64);
    layout->addWidget(m_icon, 0, Qt::AlignHCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    m_title = new QLabel;
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    QFont titleFont = styledFont(TextStyle::title3);
    // Scales the style's size by 17/15, so 15 points would become 17 and other base sizes grow in
    // proportion.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 17.0 / 15.0);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    texts->addWidget(m_title);
    m_message = new QLabel;
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    m_message->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(m_message);
    layout->addLayout(texts);

    m_steps = stepsBox();
    layout->addWidget(m_steps);

    m_tryAgain = new QPushButton(tr("Try Again"));
    m_tryAgain->setMinimumHeight(32);
    layout->addWidget(m_tryAgain, 0, Qt::AlignHCenter);
    connect(m_tryAgain, &QPushButton::clicked, this, [this] { m_model.reconnect(); });
    // A default button works only in dialogs: Return reaches "Try Again" through shortcuts.
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and the keypad's Enter are different keys to Qt, so each gets its own shortcut.
        auto *shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, m_tryAgain, [this] {
            // The shortcut stays active in every phase. Without this test, the key would ask for a
            // reconnect even while the button is hidden, since click() works on hidden buttons
            // too.
            if (m_tryAgain->isVisible())
                m_tryAgain->click();
        });
    }

    m_progressRow = new QWidget;
    auto *row = new QHBoxLayout(m_progressRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_spinner = new QProgressBar;
    // An empty range makes the bar a moving busy indicator; the percentage, if there is one,
    // stands in the label beside it.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(60, 8);
    row->addWidget(m_spinner);
    m_progress = new QLabel;
    m_progress->setTextFormat(Qt::PlainText);
    m_progress->setFont(tabularDigits(font()));
    m_progress->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(m_progress);
    layout->addWidget(m_progressRow, 0, Qt::AlignHCenter);

    for (auto signal : {&AppModel::phaseChanged, &AppModel::deviceNameChanged, &AppModel::deviceKindChanged,
                        &AppModel::connectProgressChanged})
        connect(&m_model, signal, this, &ConnectView::update);
    // No signal has come yet, so the first state is filled in here. All widgets must exist by now.
    update();
}

// Brings the whole screen in line with the current phase. It may run often, as changes of the
// connect progress lead here too, so it must not disturb the focus each time.
void ConnectView::update()
{
    const Kind kind = m_model.phase().kind;
    m_icon->setPixmap(symbolIcon(symbol(m_model)).pixmap(54, 54));
    m_title->setText(title(m_model));
    m_message->setText(message(m_model));
    m_steps->setVisible(kind == Kind::chargingOnly || kind == Kind::searching);
    // Read before the visibility changes, so that focus moves only when the button is newly
    // offered. isHidden() gives the button's own state even while the whole screen is out of view.
    // A repeated signal in the same phase then leaves the focus where the user put it.
    const bool offered = !m_tryAgain->isHidden();
    m_tryAgain->setVisible(kind == Kind::busy || kind == Kind::failed);
    if (!offered)
        focusTryAgain();
    // That leaves searching, chargingOnly, locked and connecting, the phases in which the screen
    // is still waiting for something.
    m_progressRow->setVisible(kind != Kind::busy && kind != Kind::failed && kind != Kind::connected);
    m_progress->setText(progressText(m_model));
}

// focusTryAgain() does nothing while the screen is out of view, so a button offered during that
// time gets its focus here.
void ConnectView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    focusTryAgain();
}

void ConnectView::focusTryAgain()
{
    // Focus goes to "Try Again" when it shows, so that Return reaches it; the shortcut stays
    // scoped to this screen, where it takes Return from no other control.
    if (isVisible() && !m_tryAgain->isHidden())
        m_tryAgain->setFocus(Qt::OtherFocusReason);
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. The return after it serves only values outside the listed kinds; title() and message()
// are built the same way.
QString ConnectView::symbol(const AppModel &model)
{
    switch (model.phase().kind) {
    case Kind::chargingOnly:
        return QStringLiteral("bolt.fill");
    case Kind::busy:
    case Kind::failed:
        return QStringLiteral("exclamationmark.triangle");
    case Kind::locked:
        return QStringLiteral("lock");
    case Kind::searching:
        return QStringLiteral("cable.connector");
    case Kind::connecting:
    case Kind::connected:
        return QStringLiteral("smartphone");
    }
    return {};
}

// Which field of the phase is used depends on its kind: the brand while the phone is only
// charging, the device when it is busy, locked or failed.
QString ConnectView::title(const AppModel &model)
{
    const model::Phase &phase = model.phase();
    switch (phase.kind) {
    case Kind::chargingOnly:
        return tr("Your %1 phone is only charging").arg(phase.brand);
    case Kind::busy:
        return tr("Another app is using %1").arg(phase.device);
    case Kind::locked:
        return tr("Unlock %1").arg(phase.device);
    case Kind::failed:
        return tr("Couldn't open %1").arg(phase.device);
    case Kind::searching:
        return tr("Connect your phone");
    case Kind::connecting:
        return tr("Connecting…");
    case Kind::connected:
        return {};
    }
    return {};
}

QString ConnectView::message(const AppModel &model)
{
    const model::Phase &phase = model.phase();
    // Matters for the locked and connecting texts only; the others are the same for both kinds of
    // device.
    const bool apple = model.deviceKind() == device::DeviceKind::apple;
    switch (phase.kind) {
    case Kind::chargingOnly:
        return tr("It's plugged in, but files can't be read yet. On the phone, switch the USB mode to File "
                  "transfer.");
    case Kind::busy: {
        // The programs that hold phones on Linux, as the model's holder table names them.
        const QString apps = phase.apps.isEmpty()
                                 ? tr("apps like Files, gMTP, Android File Transfer or Shotwell")
                                 : phase.apps.join(QStringLiteral(", "));
        // Several names are joined by commas: Files and Shotwell give "Quit Files, Shotwell, then
        // unplug the phone and plug it back in."
        return tr("Quit %1, then unplug the phone and plug it back in.").arg(apps);
    }
    case Kind::locked:
        return apple ? tr("Unlock it to see its files. If it asks “Trust This Computer?”, tap Trust and "
                          "enter your "
                          "passcode.")
                     : tr("Your phone is connected. Unlock it to see its files. If it asks to allow access "
                          "to phone "
                          "data, tap Allow.");
    case Kind::failed:
        // The phase's own message comes first and the advice follows on a new line. The label
        // takes plain text, so nothing in that message is read as markup.
        return phase.message + QLatin1Char('\n') + tr("Unplug it, plug it back in, and unlock it.");
    case Kind::searching:
        return tr("Plug in an Android phone, iPhone or iPad. It will show up here automatically.");
    case Kind::connecting:
        return apple ? tr("Reading %1. A big photo library can take a minute the first time.")
                           .arg(model.deviceName())
                     : tr("Reading your phone's storage.");
    case Kind::connected:
        return {};
    }
    return {};
}

// Gives a text for every phase, even those in which update() hides the row.
QString ConnectView::progressText(const AppModel &model)
{
    if (model.phase().kind != Kind::connecting)
        return tr("Looking for your phone…");
    const std::optional<int> percent = model.connectProgress();
    // A missing percentage and 0 both read "Connecting…"; the count appears from 1 on, so 42 gives
    // "Reading the photo library… 42%".
    if (!percent || *percent < 1)
        return tr("Connecting…");
    return tr("Reading the photo library… %1%").arg(*percent);
}

} // namespace ui
