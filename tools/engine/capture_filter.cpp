// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "engine/capture_filter.h"


#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace RylUtilsTools {

namespace {

QString hexId(unsigned int id)
{
    return QStringLiteral("0x%1").arg(id, 0, 16);
}

} // namespace

// Walks the words with one index that the clauses move themselves: "id" takes the word after it,
// and an "or" is consumed at the end of a round. `id 0x100 - 0x1ff , 0x300 or errors` becomes the
// words `id`, `0x100-0x1ff,0x300`, `or`, `errors` and so takes two rounds. Repeated clauses add
// up, and @p error is written only on failure.
std::optional<CaptureFilter> CaptureFilter::parse(QStringView text, QString *error)
{
    // White space around the separators of an item list belongs to the list.
    static const QRegularExpression separators(QStringLiteral("\\s*([,:-])\\s*"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QString quoted = QLatin1Char('\'') + text.trimmed().toString() + QLatin1Char('\'');
    const auto fail = [&](const QString &why) {
        *error = QStringLiteral("the capture filter %1: %2").arg(quoted, why);
        return std::nullopt;
    };
    // Closing up the separators has to come before the split, or an item list written with spaces
    // would fall apart into several words and its second item would be taken for a missing 'or'.
    const QStringList words = text.toString().replace(separators, QStringLiteral("\\1")).split(space, Qt::SkipEmptyParts);
    CaptureFilter filter;
    if (words.isEmpty())
        return filter;
    filter.m_empty = false;
    const QString expected = QStringLiteral("expected 'id', 'telegrams' or 'errors'");
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString word = words[i].toLower();
        if (word == QLatin1String("telegrams")) {
            filter.m_telegrams = true;
        } else if (word == QLatin1String("errors")) {
            filter.m_errors = true;
        } else if (word == QLatin1String("id")) {
            if (++i == words.size())
                return fail(QStringLiteral("'id' needs identifiers, such as 0x100-0x1ff"));
            for (const QString &item : words[i].split(QLatin1Char(','))) {
                const qsizetype dash = item.indexOf(QLatin1Char('-'));
                if (dash < 0) {
                    const std::optional<IdFilter> mask = parseIdFilter(item);
                    if (!mask)
                        return fail(QStringLiteral("'%1' is not an identifier from 0 to 0x7fff, nor ID:MASK").arg(item));
                    // A mask of MAXIMUM_ID leaves one identifier, which is stored as a range with
                    // equal ends; m_masks holds just the other masks.
                    if (mask->mask == MAXIMUM_ID)
                        filter.m_ranges.append({mask->id, mask->id});
                    else
                        filter.m_masks.append(*mask);
                    continue;
                }
                const std::optional<unsigned int> first = parseId(QStringView(item).left(dash));
                const std::optional<unsigned int> last = parseId(QStringView(item).mid(dash + 1));
                if (!first || !last)
                    return fail(QStringLiteral("'%1' is not a range FIRST-LAST of identifiers from 0 to 0x7fff").arg(item));
                if (*first > *last)
                    return fail(QStringLiteral("the range %1-%2 is empty").arg(hexId(*first), hexId(*last)));
                filter.m_ranges.append({*first, *last});
            }
        } else {
            return fail(QStringLiteral("'%1' is not known: %2").arg(words[i], expected));
        }
        // After `errors` in `errors or id 5`, i is 0: the 'or' is checked at 1, i moves onto it,
        // and the loop's own step reaches `id` at 2. An 'or' with nothing behind it is caught
        // here.
        if (i + 1 < words.size()) {
            if (words[i + 1].toLower() != QLatin1String("or"))
                return fail(QStringLiteral("expected 'or' before '%1'").arg(words[i + 1]));
            if (++i + 1 == words.size())
                return fail(QStringLiteral("'or' at the end: %1").arg(expected));
        }
    }
    return filter;
}

bool CaptureFilter::accepts(const RylUtils::Telegram &telegram) const
{
    // Needed because an empty filter has no clause set and would be turned down by each test
    // below.
    if (m_empty)
        return true;
    if (!telegram.isTelegram())
        return m_errors;
    const bool decoded = telegram.kind() == RylUtils::Telegram::Decoded;
    // Decided before any identifier is looked up, so the code below deals with SFM telegrams
    // alone.
    if (telegram.protocol() == RylUtils::Telegram::Esc)
        return decoded ? m_telegrams : m_errors;
    // No match here is not yet a refusal: the clauses are alternatives, and an "id" clause may
    // still keep the telegram.
    if (decoded ? m_telegrams : m_errors)
        return true;
    // A rejected telegram has no message to ask, so its header is used; a negative headerId()
    // means that it names no identifier.
    const std::optional<unsigned int> id = decoded
        ? std::optional<unsigned int>(telegram.sfmMessage().id())
        : telegram.headerId() >= 0 ? std::optional<unsigned int>(unsigned(telegram.headerId())) : std::nullopt;
    if (!id)
        return false;
    for (const Range &range : m_ranges) {
        if (*id >= range.first && *id <= range.last)
            return true;
    }
    // Without masks the answer is no, whatever passes() makes of an empty list.
    return !m_masks.isEmpty() && passes(m_masks, *id);
}

} // namespace RylUtilsTools
