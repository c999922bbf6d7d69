/*
 * Checks the widget helpers. It covers colours as eight hex digits, colours taken from a number's
 * bytes or from a list, the control background gradient, modifier tests, pop-up item tags, view
 * size setters and the visible part of a scrolled row. It also covers the view controller's size
 * bounds, the colour well cell with its shared colour panel, and two text field cells. The drawing
 * checks render a widget with grab() and read single pixels. The colour well tests share one
 * static colour panel and an active well that the last click sets, which is why the panel is
 * hidden again at the end. Two Q_OBJECT classes are declared here, so the file includes its own
 * moc output.
 */
#include "utility/VEEventAdditions.h"
#include "utility/ValueBinding.h"
#include "utility/ui/VEColor.h"
#include "utility/ui/VEColorWellCell.h"
#include "utility/ui/VEPopUpButtonAdditions.h"
#include "utility/ui/VEViewAdditions.h"
#include "utility/ui/VEViewController.h"
#include "utility/ui/VEWhiteTextFieldCell.h"
#include "utility/ui/ZOBlkTextFieldCell.h"

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// --- Colours ---------------------------------------------------------------------------------

TEST(VEColorText, EightHexDigitsBothWays) {
    // Input must be exactly eight hex digits in rrggbbaa order. Wrong length, non-hex digits, a
    // sign, a leading blank or empty text give an invalid QColor.
    const QColor red = VEColor::colorFromRgbaString("ff000080");
    ASSERT_TRUE(red.isValid());
    EXPECT_EQ(red.red(), 255);
    EXPECT_EQ(red.green(), 0);
    EXPECT_FLOAT_EQ(red.alphaF(), 128.0f / 255.0f);
    for (const char* bad :
         {"ff0000", "ff00008", "ff0000800", "gg000080", "-f000080", " f000080", ""})
        EXPECT_FALSE(VEColor::colorFromRgbaString(QString::fromLatin1(bad)).isValid()) << bad;

    // Output is lower-case, and each component is scaled by 255 and truncated: 0.5 → 127.5 → 7f,
    // 0.7 → 178.5 → b2, 0.9 → 229.5 → e5. An invalid colour gives the fixed text "778899ff".
    const struct {
        QColor colour;
        const char* text;
    } cases[] = {
        {QColor::fromRgbF(1, 0, 0, 128 / 255.0f), "ff000080"},
        {QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1), "7f7f7fff"}, // truncated, not rounded
        {QColor::fromRgbF(0.2f, 0.7f, 0.9f, 1), "33b2e5ff"},
        {QColor::fromHsvF(0, 1, 1), "ff0000ff"},
        {QColor(), "778899ff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VEColor::rgbaStringValue(c.colour), QString::fromLatin1(c.text));
    EXPECT_EQ(VEColor::rgbaStringValue(VEColor::colorFromRgbaString("12abCDef")), "12abcdef");
}

TEST(VEColorRandom, ComponentsComeFromTheNumbersBytes) {
    // Red, green and blue come from the top three bytes of the number. The low byte is not used,
    // and alpha is always opaque.
    const QColor colour = VEColor::randomColor(0x11223344u);
    EXPECT_EQ(colour.red(), 0x11);
    EXPECT_EQ(colour.green(), 0x22);
    EXPECT_EQ(colour.blue(), 0x33);
    EXPECT_EQ(colour.alpha(), 255);

    const QList<QColor> list{Qt::red, Qt::green, Qt::blue};
    // The result is the entry after index r, taken modulo the list size. r = 0xFFFFFFFF wraps to 0
    // when 1 is added in 32 bits, so the first entry comes back. An empty list gives no colour.
    EXPECT_EQ(VEColor::nextColor(list, 0), QColor(Qt::green));
    EXPECT_EQ(VEColor::nextColor(list, 2), QColor(Qt::red));
    EXPECT_EQ(VEColor::nextColor(list, 0xFFFFFFFFu), QColor(Qt::red)) << "r + 1 wraps to 0";
    EXPECT_FALSE(VEColor::nextColor({}, 5).has_value());
    EXPECT_FALSE(VEColor::nextColor({}).has_value());
}

TEST(VEColorGradient, ControlBackgroundFromLightToDarkerGrey) {
    const QLinearGradient gradient = VEColor::controlBackgroundGradient();
    ASSERT_EQ(gradient.stops().size(), 2);
    EXPECT_EQ(gradient.stops().first().second, QColor::fromRgbF(0.851f, 0.851f, 0.851f));
    EXPECT_EQ(gradient.stops().last().second, QColor::fromRgbF(0.7f, 0.7f, 0.7f));
    // The gradient fills a 100 px wide image, and its ends are sampled: 0.851 × 255 ≈ 217 on the
    // left and 0.7 × 255 = 178.5 ≈ 179 on the right, each within 1 for rounding.
    QImage image(100, 4, QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), gradient);
    painter.end();
    EXPECT_NEAR(image.pixelColor(0, 2).red(), 217, 1);
    EXPECT_NEAR(image.pixelColor(99, 2).red(), 179, 1);
}

// --- Events and pop-ups -------------------------------------------------------------------------

TEST(VEEventAdditions, EachTestReadsItsOwnModifier) {
    // The mapping is not one to one: Qt::MetaModifier counts as control and Qt::ControlModifier as
    // command. Each test reads only its own modifier.
    const struct {
        Qt::KeyboardModifiers held;
        bool shift, control, alt, command;
    } cases[] = {
        {Qt::NoModifier, false, false, false, false},
        {Qt::ShiftModifier, true, false, false, false},
        {Qt::MetaModifier, false, true, false, false},
        {Qt::AltModifier, false, false, true, false},
        {Qt::ControlModifier, false, false, false, true},
        {Qt::ShiftModifier | Qt::ControlModifier, true, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VEEventAdditions::shiftKeyPressed(c.held), c.shift);
        EXPECT_EQ(VEEventAdditions::controlKeyPressed(c.held), c.control);
        EXPECT_EQ(VEEventAdditions::altKeyPressed(c.held), c.alt);
        EXPECT_EQ(VEEventAdditions::commandKeyPressed(c.held), c.command);
    }
}

TEST(VEPopUpButtonAdditions, TheTagGoesToTheItemJustAdded) {
    QComboBox popUp;
    // Each tag is stored as the item data of the item added in the same call, and read back as a
    // 64-bit number.
    VEPopUpButtonAdditions::addItemWithTitle(popUp, "Slow", 'slow');
    VEPopUpButtonAdditions::addItemWithTitle(popUp, "Fast", 'fast');
    ASSERT_EQ(popUp.count(), 2);
    EXPECT_EQ(popUp.itemText(1), "Fast");
    EXPECT_EQ(popUp.itemData(0).toLongLong(), qint64('slow'));
    EXPECT_EQ(popUp.itemData(1).toLongLong(), qint64('fast'));
}

// --- Views
// ----------------------------------------------------------------------------------------

TEST(VEViewAdditions, SizeSettersChangeOnlyTheirComponent) {
    // Each setter replaces one dimension of the geometry and keeps the position and the other
    // dimension.
    QWidget view;
    view.setGeometry(10, 20, 300, 200);
    VEViewAdditions::setWidth(view, 120);
    EXPECT_EQ(view.geometry(), QRect(10, 20, 120, 200));
    VEViewAdditions::setHeight(view, 80);
    EXPECT_EQ(view.geometry(), QRect(10, 20, 120, 80));
    EXPECT_EQ(VEViewAdditions::width(view), 120);
    EXPECT_EQ(VEViewAdditions::height(view), 80);
}

TEST(VEViewAdditions, TheVisiblePartOfALongRow) {
    // With no frame and no scroll bars, the viewport is exactly 500 px of the 2000 px row. Events
    // are processed so that the showing, and then the scrolling, take effect before the range is
    // read.
    QScrollArea area;
    area.setFrameShape(QFrame::NoFrame);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* row = new QWidget;
    row->resize(2000, 100);
    area.setWidget(row);
    area.resize(500, 100);
    area.show();
    QApplication::processEvents();
    area.horizontalScrollBar()->setValue(500);
    QApplication::processEvents();

    using Range = VEViewAdditions::DataRange;
    // A data length of 1000 over 2000 px is 0.5 per pixel, so the view from 500 to 1000 px covers
    // data 250 to 500: start 250, length 250. At scroll 0 with length 4000 (2 per pixel), the 500
    // px cover {0, 1000}.
    EXPECT_EQ(VEViewAdditions::visibleDataRangeOfLength(*row, 1000), (Range{250, 250}));
    EXPECT_EQ(VEViewAdditions::visibleDataRangeOfLength(*row, 0), (Range{0, 0}));
    area.horizontalScrollBar()->setValue(0);
    QApplication::processEvents();
    EXPECT_EQ(VEViewAdditions::visibleDataRangeOfLength(*row, 4000), (Range{0, 1000}));

    // A zero-width row and a widget that was never shown both give an empty range.
    row->resize(0, 100);
    EXPECT_EQ(VEViewAdditions::visibleDataRangeOfLength(*row, 1000), (Range{0, 0}))
        << "no width, no division by zero";
    QWidget hidden;
    hidden.resize(100, 10);
    EXPECT_EQ(VEViewAdditions::visibleDataRangeOfLength(hidden, 1000), (Range{0, 0}));
}

TEST(VEViewController, FromNothingUpTo900SquareSavedUnderItsTitle) {
    // The controller allows any size from 0×0 up to 900×900, so a resize to 2000×50 is held to
    // 900×50. The window title doubles as the frame save name.
    VEViewController controller;
    controller.setWindowTitle("Levels");
    EXPECT_EQ(controller.minSize(), QSize(0, 0));
    EXPECT_EQ(controller.maxSize(), QSize(900, 900));
    EXPECT_TRUE(controller.resizeable());
    EXPECT_EQ(controller.frameSaveName(), "Levels");
    controller.resize(2000, 50);
    EXPECT_EQ(controller.size(), QSize(900, 50));
}

// --- Cells -----------------------------------------------------------------------------------

QColor pixelAt(QWidget& widget, QPoint point) {
    // Renders the widget into a pixmap and reads one pixel, so the drawing can be checked without
    // showing the widget.
    return widget.grab().toImage().pixelColor(point);
}

TEST(VEColorWellCell, FrameAndSwatchInsetByFour) {
    // In a 40×20 well, the frame lies on the edge in WindowText, a gap in Window colour follows,
    // and the swatch fills from 4 px in to 4 px from the far edge, so x runs from 4 to 35. The
    // palette is fixed so these pixels are known.
    VEColorWellCell well;
    QPalette palette = well.palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    palette.setColor(QPalette::Window, Qt::white);
    well.setPalette(palette);
    well.setAutoFillBackground(true);
    well.resize(40, 20);
    well.setObjectValue(QColor(Qt::blue));
    EXPECT_EQ(well.objectValue().value<QColor>(), QColor(Qt::blue));
    EXPECT_EQ(pixelAt(well, {0, 10}), QColor(Qt::black)) << "the frame";
    EXPECT_EQ(pixelAt(well, {2, 10}), QColor(Qt::white)) << "between frame and swatch";
    EXPECT_EQ(pixelAt(well, {4, 10}), QColor(Qt::blue)) << "the swatch starts 4 in";
    EXPECT_EQ(pixelAt(well, {35, 15}), QColor(Qt::blue));
    EXPECT_EQ(pixelAt(well, {36, 15}), QColor(Qt::white));

    // Any object value that is not a QColor is dropped, and the well then shows no swatch.
    well.setObjectValue(QStringLiteral("blue"));
    EXPECT_FALSE(well.objectValue().isValid()) << "only colours are colours";
    EXPECT_EQ(pixelAt(well, {20, 10}), QColor(Qt::white));
}

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor trace MEMBER trace)
public:
    // Starts as an invalid QColor, so any write through the binding is visible.
    QColor trace;
};

// All wells share one colour panel. Clicking a well makes it the active well, shows the panel and
// loads that well's colour into it. Panel changes then go to the active well alone, and through
// the well's "color" binding into the model, while loading the panel writes nothing. The panel is
// static, so the test hides it at the end.
TEST(VEColorWellCell, TheSharedPanelWorksForTheWellClickedLast) {
    VEColorWellCell first;
    VEColorWellCell second;
    Theme theme;
    new koru::utility::ValueBinding(second, "color", &theme, "trace");
    first.setColor(Qt::red);
    second.setColor(Qt::green);
    first.show();
    second.show();

    QTest::mouseClick(&first, Qt::LeftButton);
    EXPECT_EQ(VEColorWellCell::activeWell(), &first);
    EXPECT_TRUE(VEColorWellCell::sharedColorPanel().isVisible());
    VEColorWellCell::sharedColorPanel().setCurrentColor(Qt::yellow);
    EXPECT_EQ(first.color(), QColor(Qt::yellow));

    QTest::mouseClick(&second, Qt::LeftButton);
    EXPECT_EQ(VEColorWellCell::sharedColorPanel().currentColor(), QColor(Qt::green));
    EXPECT_FALSE(theme.trace.isValid()) << "opening the panel writes nothing";
    VEColorWellCell::sharedColorPanel().setCurrentColor(Qt::cyan);
    EXPECT_EQ(second.color(), QColor(Qt::cyan));
    EXPECT_EQ(theme.trace, QColor(Qt::cyan)) << "through the well's binding";
    EXPECT_EQ(first.color(), QColor(Qt::yellow)) << "the first well let go of the panel";
    VEColorWellCell::sharedColorPanel().hide();
}

// The white cell draws no background, even while it has focus, so the panel colour shows behind
// its text. The black cell switches its Base colour to editingBackground() on focus-in and
// restores the colour it had before on focus-out. The focus events are sent straight to it, so the
// check does not depend on window activation.
TEST(TextFieldCells, WhiteDrawsNoBackgroundBlackEditsOnDarkGrey) {
    QWidget panel;
    panel.setAutoFillBackground(true);
    QPalette dark = panel.palette();
    dark.setColor(QPalette::Window, QColor(20, 40, 60));
    panel.setPalette(dark);
    panel.resize(200, 40);
    auto* white = new VEWhiteTextFieldCell(&panel);
    white->setGeometry(0, 0, 200, 20);
    auto* black = new ZOBlkTextFieldCell(&panel);
    black->setGeometry(0, 20, 200, 20);
    panel.show();
    QApplication::processEvents();

    EXPECT_FALSE(white->drawsBackground());
    EXPECT_EQ(white->palette().color(QPalette::Text), QColor(Qt::white));
    EXPECT_EQ(pixelAt(panel, {150, 10}), QColor(20, 40, 60)) << "the panel shows through";
    white->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(pixelAt(panel, {150, 10}), QColor(20, 40, 60)) << "also while editing";

    const QColor shown = black->palette().color(QPalette::Base);
    QFocusEvent in(QEvent::FocusIn, Qt::OtherFocusReason);
    QApplication::sendEvent(black, &in);
    EXPECT_EQ(black->palette().color(QPalette::Base), ZOBlkTextFieldCell::editingBackground());
    QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(black, &out);
    EXPECT_EQ(black->palette().color(QPalette::Base), shown);
}

} // namespace

#include "InterfaceAdditions_test.moc"
