// Makes the user guide's PDF from its Markdown source at build time:
//   koru_guide_pdf <guide.md> <guide.pdf>
// Runs on the offscreen platform; the fonts are the system's.
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include <cstdio>

// Reads the Markdown file named by the first argument as UTF-8 into a text document with a
// 10-point DejaVu Sans default font. It then prints that document to an A4 PDF at the second
// argument's path, with 20 mm left and right margins and 18 mm top and bottom margins. It exits
// with 2 on a wrong argument count and with 1 when the source cannot be opened. Because print
// returns no status, a missing output file afterwards is taken as the write failure.
int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: koru_guide_pdf <guide.md> <guide.pdf>\n");
        return 2;
    }
    QFile source(arguments[1]);
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "koru_guide_pdf: cannot read %s\n", qPrintable(arguments[1]));
        return 1;
    }
    QTextDocument guide;
    QFont text(QStringLiteral("DejaVu Sans"));
    text.setPointSizeF(10.0);
    guide.setDefaultFont(text);
    guide.setMarkdown(QString::fromUtf8(source.readAll()));

    QPdfWriter pdf(arguments[2]);
    pdf.setTitle(QStringLiteral("KORU User Guide"));
    pdf.setCreator(QStringLiteral("KORU"));
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setPageMargins(QMarginsF(20, 18, 20, 18), QPageLayout::Millimeter);
    guide.print(&pdf);
    if (!QFile::exists(arguments[2])) {
        std::fprintf(stderr, "koru_guide_pdf: cannot write %s\n", qPrintable(arguments[2]));
        return 1;
    }
    return 0;
}
