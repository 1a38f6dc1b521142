/*
 * Builds the parts that windows and dialogs share: the icon, the banner, password fields, the
 * button row and centring. The banner takes its logo from AppIcon, which draws the emblem itself
 * as the fallback for the theme's icon. Widgets made here belong to the parent passed in, while
 * the button row comes back as a layout the caller must still place.
 */
#include "ui/TBanner.h"

#include "ui/UiTexts.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// The program's emblem drawn at one size: a blue rounded square with a white archive box
// and a green check mark (the same drawing as share/icons/orvndbm.svg).
QPixmap DrawEmblem(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes below use a 64 by 64 grid. At size 32 the factor is 0.5, so the 60 unit square
    // covers 30 pixels and the 5 unit pen draws 2.5 wide.
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2a, 0x5d, 0x9f));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(14, 16, 36, 10), 2, 2);
    p.drawRoundedRect(QRectF(16, 28, 32, 22), 2, 2);
    p.setBrush(QColor(0x2a, 0x5d, 0x9f));
    p.drawRect(QRectF(27, 32, 10, 3));
    QPen check(QColor(0x3c, 0xb3, 0x4a), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(check);
    p.setBrush(Qt::NoBrush);
    // Drawn last, so the mark lies over the lower right corner of the box.
    p.drawPolyline(QPolygonF({QPointF(36, 46), QPointF(42, 52), QPointF(56, 36)}));
    return pm;
}

} // namespace

QIcon AppIcon() {
    // Built at the first call and shared afterwards. Pixmaps need the running application, so that
    // call must come after QApplication is created.
    static const QIcon icon = [] {
        QIcon drawn;
        for (int size : {16, 24, 32, 48, 64, 128, 256}) drawn.addPixmap(DrawEmblem(size));
        return QIcon::fromTheme("orvndbm", drawn);
    }();
    return icon;
}

TBanner::TBanner(const QString& header, const QString& info, QWidget* parent) : QWidget(parent) {
    setObjectName("banner");
    setAutoFillBackground(true);
    QPalette pal = palette();
    // The automatic fill paints with the Window colour, so that role is given the Base colour, the
    // one of text fields, to set the strip apart.
    pal.setColor(QPalette::Window, pal.color(QPalette::Base));
    setPalette(pal);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    auto* logo = new QLabel(this);
    logo->setPixmap(AppIcon().pixmap(40, 40));
    row->addWidget(logo);
    auto* texts = new QVBoxLayout;
    auto* head = new QLabel(header, this);
    head->setObjectName("bannerHeader");
    QFont f = head->font();
    f.setBold(true);
    // Relative to the font in use: 10 points become 13.
    f.setPointSizeF(f.pointSizeF() * 1.3);
    head->setFont(f);
    QPalette hp = head->palette();
    hp.setColor(QPalette::WindowText, QColor(0x55, 0x55, 0x55));
    head->setPalette(hp);
    auto* line = new QLabel(info, this);
    line->setObjectName("bannerInfo");
    texts->addWidget(head);
    texts->addWidget(line);
    // The stretch gives spare width to the texts, which keeps the logo at the left edge.
    row->addLayout(texts, 1);
}

QLineEdit* NewPasswordField(const QString& objectName, const QString& accessibleName, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    edit->setAccessibleName(accessibleName);
    edit->setEchoMode(QLineEdit::Password);
    // 42 is the character code of "*".
    edit->setStyleSheet("lineedit-password-character: 42;");
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    return edit;
}

// Both pointers are written through untested, so the caller must pass two valid ones. The buttons
// are the dialog's children from the start, but show in place only once the bar is added to its
// layout.
QHBoxLayout* NewOkCancelBar(QDialog* dialog, QPushButton** ok, QPushButton** cancel) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 4, 12, 12);
    bar->addStretch();
    *ok = new QPushButton(uitext::Ok, dialog);
    (*ok)->setObjectName("btnOk");
    (*ok)->setDefault(true);
    *cancel = new QPushButton(uitext::Cancel, dialog);
    (*cancel)->setObjectName("btnCancel");
    bar->addWidget(*ok);
    bar->addWidget(*cancel);
    QObject::connect(*cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return bar;
}

// Uses the current size, so resize first. On a free area of 1920 by 1040 at 0,0 the centre is
// 959,519; a window of 820 by 560 has its own at 409,279 and moves to 550,240.
void CenterOnScreen(QWidget* window) {
    if (QScreen* screen = window->screen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}
