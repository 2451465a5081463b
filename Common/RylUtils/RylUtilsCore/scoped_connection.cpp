// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/scoped_connection.h>

#include <QtCore/QtGlobal>

namespace RylUtils {

ScopedConnection::ScopedConnection(IConnection *connection, Qt::ConnectionType connType)
    : m_conn(connection)
{
    Q_ASSERT(connection);
    if (m_conn)
        m_conn->connect(connType);
}

ScopedConnection::~ScopedConnection()
{
    // The same null test as in the constructor, on a pointer that never changes, so disconnect()
    // runs exactly where connect() did.
    if (m_conn)
        m_conn->disconnect();
}

} // namespace RylUtils
