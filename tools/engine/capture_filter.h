// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The capture filter of rylutils-extcap: which segments of a line go into the capture.
#ifndef RYLUTILS_TOOLS_CAPTURE_FILTER_H
#define RYLUTILS_TOOLS_CAPTURE_FILTER_H

#include "process/cli.h"

#include <RylUtilsCore/telegram.h>

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringView>

#include <optional>

namespace RylUtilsTools {

/**
 * A capture filter: clauses joined by "or", each keeping some segments of a line.
 *
 *     filter  = clause { "or" clause }
 *     clause  = "id" item { "," item } | "telegrams" | "errors"
 *     item    = ID | ID "-" ID | ID ":" MASK
 *
 * ID and MASK are identifiers as parseId() reads them (decimal, or hex after 0x; 0 to 0x7fff).
 * "id" keeps the SFM telegrams whose identifier is in a range (0x100-0x1ff) or passes a mask
 * (0x100:0x700, as --id does), rejected ones included when their header names such an
 * identifier; "telegrams" keeps every telegram that decodes; "errors" keeps what does not: a
 * rejected telegram, bytes outside a frame, a cut, too long or unfinished frame. Words are
 * matched in any case and separated by white space; commas may have white space around them.
 * An empty filter keeps everything. ESC telegrams carry no identifier: "id" keeps none of them.
 */
class CaptureFilter
{
public:
    /** The empty filter: everything is kept. */
    CaptureFilter() = default;

    /**
     * The filter written as @p text. Returns nothing for text the grammar does not take, with
     * @p error saying where ("'id 0x200-0x100': the range 0x200-0x100 is empty").
     */
    [[nodiscard]] static std::optional<CaptureFilter> parse(QStringView text, QString *error);

    /** Whether the filter keeps everything. */
    [[nodiscard]] bool isEmpty() const noexcept { return m_empty; }
    /** Whether the filter has an "id" clause. */
    [[nodiscard]] bool hasIdentifiers() const noexcept { return !m_ranges.isEmpty() || !m_masks.isEmpty(); }

    /** Whether the value @p telegram, as its source decoded it, goes into the capture. */
    [[nodiscard]] bool accepts(const RylUtils::Telegram &telegram) const;

private:
    struct Range
    {
        unsigned int first = 0;
        unsigned int last = 0;
    };

    bool m_empty = true;
    bool m_telegrams = false;
    bool m_errors = false;
    QList<Range> m_ranges;
    QList<IdFilter> m_masks;
};

} // namespace RylUtilsTools

#endif // RYLUTILS_TOOLS_CAPTURE_FILTER_H
