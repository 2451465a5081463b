// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#ifndef RYLUTILSCORE_SCOPED_CONNECTION_H
#define RYLUTILSCORE_SCOPED_CONNECTION_H

#include <RylUtilsCore/rylutilscore_export.h>

#include <QtCore/qnamespace.h>

namespace RylUtils {

/**
 * A connection that client code can establish and tear down, for ScopedConnection. The library
 * declares this interface and calls it; clients implement it and decide what connecting means,
 * including what a second connect() does.
 */
class IConnection
{
public:
    /** Never called by ScopedConnection, which does not own the object. */
    virtual ~IConnection() = default;

    /** Establishes the connection with @p type (passed on unchanged, flags included). */
    virtual void connect(Qt::ConnectionType type) = 0;

    /** Tears the connection down. */
    virtual void disconnect() = 0;
};

/**
 * Keeps a connection in force for exactly its own lifetime: the constructor calls connect() on
 * the object, the destructor calls disconnect(). Nothing else is ever called on it.
 *
 * Ownership: the guard owns nothing. It neither deletes the connection object nor keeps it
 * alive; the object must outlive the guard, because the destructor calls it. The guard can be
 * neither copied nor moved, since a second guard would disconnect a second time.
 *
 * Threads: connect() runs in the thread that constructs the guard, disconnect() in the thread
 * that destroys it.
 */
class RYLUTILSCORE_EXPORT ScopedConnection
{
public:
    /**
     * Calls connection->connect(connType) before returning. @p connection must not be null
     * (checked with Q_ASSERT); in a build without assertions a null connection is never called.
     * If connect() throws, the exception reaches the caller and no guard exists, so
     * disconnect() is not called.
     */
    explicit ScopedConnection(IConnection *connection, Qt::ConnectionType connType);

    /** Calls disconnect() on the connection object. An exception from it ends the program. */
    ~ScopedConnection();

    ScopedConnection(const ScopedConnection &) = delete;
    ScopedConnection &operator=(const ScopedConnection &) = delete;
    ScopedConnection(ScopedConnection &&) = delete;
    ScopedConnection &operator=(ScopedConnection &&) = delete;

private:
    IConnection *const m_conn;
};

} // namespace RylUtils

#endif // RYLUTILSCORE_SCOPED_CONNECTION_H
