// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_RYL_TRANSLATABLE_IDENTIFIER_H
#define RYLUTILSCORE_RYL_TRANSLATABLE_IDENTIFIER_H

#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/QString>
#include <QtCore/QTypeInfo>

QT_BEGIN_NAMESPACE
class QObject;
QT_END_NAMESPACE

namespace RylUtils {

/**
 * An identifier, which is never translated, paired with a user-visible source text that is
 * translated only when asked for.
 *
 * The translation context is the class name of the context object's meta-object (the most-derived
 * class with its own Q_OBJECT, namespace-qualified, e.g. "MyApp::PortDialog"), taken once at
 * construction. translatedText() looks the text up on every call with QCoreApplication::translate,
 * so it always follows the translators installed at that moment: switching language needs no new
 * object.
 *
 * Ownership: the object keeps the source text pointer as given and does not copy the text; the text
 * must outlive the object and its copies (as a rule it is a string literal marked with
 * QT_TRANSLATE_NOOP). The context object is not referenced after construction and may be destroyed;
 * its class name lives in Qt's static meta-object data while that class's code is loaded.
 *
 * Immutable after construction; copies share the identifier and copy the two pointers. One object
 * may be used from several threads at once.
 */
class RylTranslatableIdentifier
{
public:
    /** An empty identifier with no context and no text: translatedText() returns a null string. */
    RylTranslatableIdentifier() noexcept = default;

    /**
     * Pairs @p identifier with @p translatableText, to be translated in the context of the class of
     * @p context. A null @p context leaves the object without a translation context, and a null
     * @p translatableText without a text; translatedText() then returns a null string.
     */
    RYLUTILSCORE_EXPORT RylTranslatableIdentifier(
        const QString &identifier, const QObject *context, const char *translatableText);

    /** The identifier as given to the constructor; never translated. */
    [[nodiscard]] const QString &identifier() const noexcept { return m_identifier; }

    /**
     * The source text translated in the object's context by the translators installed now, with
     * @p disambiguation and the plural count @p n passed to QCoreApplication::translate unchanged
     * (%n in the result is replaced by @p n when @p n >= 0). When no translator knows the text, the
     * source text itself. A null string when the identifier is empty (even if a context and a text are
     * present), or else there is no context or no text.
     */
    [[nodiscard]] RYLUTILSCORE_EXPORT const QString translatedText(
        const char *disambiguation = nullptr, int n = -1) const;

    /** The translation context as a string, e.g. "MyApp::PortDialog"; empty when there is none. */
    [[nodiscard]] const QString _context() const
    {
        return m_translationContext ? QString::fromUtf8(m_translationContext) : QString();
    }

private:
    QString m_identifier;
    const char *m_translationContext = nullptr;
    const char *m_translatableText = nullptr;
};

} // namespace RylUtils

Q_DECLARE_TYPEINFO(RylUtils::RylTranslatableIdentifier, Q_RELOCATABLE_TYPE);

#endif // RYLUTILSCORE_RYL_TRANSLATABLE_IDENTIFIER_H
