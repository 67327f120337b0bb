/*
 * Parses the command line with QCommandLineParser and words its errors and help text in its own
 * way. ParseOptions registers the options, parses, and on failure works out from the arguments
 * which one was at fault. OptionsHelp lays the same option list out in two columns, with Names for
 * the left one and Wrapped for the right. Neither prints or exits; the caller gets a result and a
 * text.
 */
#include "platform/ProgramOptions.h"

#include <algorithm>

namespace {
constexpr qsizetype kWidth = 80;
// Names wider than this stand on a line of their own, so that one long entry does not push
// every text to the right.
constexpr qsizetype kWidestInColumn = 28;

// The pointer returned points into the caller's list and is good as long as that list is
// unchanged.
const QCommandLineOption* Find(const QList<QCommandLineOption>& options, const QString& name) {
    for (const QCommandLineOption& o : options)
        if (o.names().contains(name))
            return &o;
    return nullptr;
}

// "--token" of "--token=x", "-t" of "-t".
QString OptionOf(const QString& arg) {
    return arg.section(QLatin1Char('='), 0, 0);
}

// Both "--token=x" and "-token" give "token", the form in which QCommandLineOption keeps its
// names.
QString NameOf(const QString& arg) {
    QString name = OptionOf(arg);
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    return name;
}

QString Dashed(const QString& name) {
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

QString Names(const QCommandLineOption& o) {
    QStringList names;
    for (const QString& n : o.names())
        names << Dashed(n);
    QString s = names.join(QStringLiteral(", "));
    // An option without a value name is a switch; ParseOptions tells the two apart by the same
    // test.
    if (!o.valueName().isEmpty())
        s += QLatin1Char(' ') + o.valueName();
    return s;
}

// text's words filled into lines that start at column `indent`; the first line's indent is the
// caller's.
QString Wrapped(const QString& text, qsizetype indent) {
    QString out;
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        if (p > 0)
            out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
        qsizetype column = indent;
        bool bFirst = true;
        for (const QString& word : paragraphs[p].split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            // The 1 is the space before the word. At column 75 a word of 4 ends at 80 and fits,
            // while one of 5 starts a new line. A word too long for any line is put on its own
            // line uncut.
            if (!bFirst && column + 1 + word.size() > kWidth) {
                out += QLatin1Char('\n') + QString(indent, QLatin1Char(' '));
                column = indent;
                bFirst = true;
            }
            if (!bFirst) {
                out += QLatin1Char(' ');
                ++column;
            }
            out += word;
            column += word.size();
            bFirst = false;
        }
    }
    return out;
}
} // namespace

// The program's name stays at index 0, where the parser expects it and ParseOptions skips it.
QStringList ArgumentsOf(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

bool ParseOptions(QCommandLineParser& parser, const QList<QCommandLineOption>& options,
                  const QStringList& args, bool bPositional, QString* error) {
    parser.addOptions(options);
    QString why;
    // parse reports failure by its result, where process would print the error and end the program
    // itself.
    if (parser.parse(args)) {
        if (bPositional || parser.positionalArguments().isEmpty())
            return true;
        why = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first());
    } else if (const QStringList unknown = parser.unknownOptionNames(); !unknown.isEmpty()) {
        why = QStringLiteral("unknown option %1").arg(Dashed(unknown.first()));
    } else {
        // Otherwise the parser stopped at a value missing at the end or one given to a switch.
        const QString& last = args.last();
        const QCommandLineOption* o = Find(options, NameOf(last));
        // With "--port" last and an option that has a value name, this gives "--port needs a
        // value". The size test keeps the program's name from being taken for an option.
        if (args.size() > 1 && o != nullptr && !o->valueName().isEmpty() &&
            !last.contains(QLatin1Char('=')))
            why = QStringLiteral("%1 needs a value").arg(last);
        // Stops at the first switch given a value: "--quiet=1" gives "--quiet takes no value".
        for (qsizetype i = 1; why.isEmpty() && i < args.size(); ++i) {
            const QCommandLineOption* flag = Find(options, NameOf(args[i]));
            if (args[i].startsWith(QLatin1Char('-')) && args[i].contains(QLatin1Char('=')) &&
                flag != nullptr && flag->valueName().isEmpty())
                why = QStringLiteral("%1 takes no value").arg(OptionOf(args[i]));
        }
        // Neither case fits, so the parser's own words are used.
        if (why.isEmpty())
            why = parser.errorText();
    }
    *error = why + QStringLiteral(" (see --help)");
    return false;
}

QString OptionsHelp(const QList<QCommandLineOption>& options) {
    QList<QCommandLineOption> shown;
    std::copy_if(options.begin(), options.end(), std::back_inserter(shown),
                 [](const QCommandLineOption& o) {
                     return !(o.flags() & QCommandLineOption::HiddenFromHelp);
                 });
    qsizetype widest = 0;
    for (const QCommandLineOption& o : shown)
        if (const qsizetype w = Names(o).size(); w <= kWidestInColumn)
            widest = std::max(widest, w);
    // Two spaces before the names and at least two after. With the widest at 20 the texts start at
    // column 24.
    const qsizetype column = 2 + widest + 2;
    QString out;
    for (const QCommandLineOption& o : shown) {
        const QString names = QStringLiteral("  ") + Names(o);
        out += names;
        // Names of 35 with their indent make 37, past column 24, so the text starts on the next
        // line at that column. Names that counted towards widest fit and are padded.
        if (names.size() + 2 > column)
            out += QLatin1Char('\n') + QString(column, QLatin1Char(' '));
        else
            out += QString(column - names.size(), QLatin1Char(' '));
        out += Wrapped(o.description(), column) + QLatin1Char('\n');
    }
    return out;
}
