// The command lines of tarvex, tarvexctl and tarvex-sim: QCommandLineParser, with one wording of
// its errors and one layout of --help for the three. QtCore only; usable before any application
// object exists, so that the window system is not asked for when the command line is wrong.
#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

// argv as a list, argv[0] first, in the locale's encoding.
QStringList ArgumentsOf(int argc, char** argv);

// Adds the options to the parser and parses args (argv[0] first). False with the reason in
// *error, the same words for every program: "unknown option --x", "--x needs a value", "--x takes
// no value", "unexpected argument x" (when bPositional is false), each with "(see --help)".
bool ParseOptions(QCommandLineParser& parser, const QList<QCommandLineOption>& options,
                  const QStringList& args, bool bPositional, QString* error);

// The options as --help lists them, one to a line or more: the names and the value's name, then
// the text in a column, wrapped to 80 columns. Options hidden from help are left out.
QString OptionsHelp(const QList<QCommandLineOption>& options);
