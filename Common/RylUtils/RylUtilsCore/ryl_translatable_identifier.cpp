// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/ryl_translatable_identifier.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>

namespace RylUtils {

RylTranslatableIdentifier::RylTranslatableIdentifier(
    const QString &identifier, const QObject *context, const char *translatableText)
    : m_identifier(identifier)
    // metaObject() is virtual: the class name is that of the most-derived class with a meta-object.
    , m_translationContext(context ? context->metaObject()->className() : nullptr)
    , m_translatableText(translatableText)
{
}

const QString RylTranslatableIdentifier::translatedText(const char *disambiguation, int n) const
{
    // The identifier is tested first, so a default-constructed object never looks at its pointers.
    if (m_identifier.isEmpty() || !m_translationContext || !m_translatableText)
        return QString();
    return QCoreApplication::translate(m_translationContext, m_translatableText, disambiguation, n);
}

} // namespace RylUtils
