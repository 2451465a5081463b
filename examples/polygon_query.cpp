// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
//
// A point-in-polygon query: which of the given points lie on a sloping roof panel?
//
//   polygon_query                 # the built-in points
//   polygon_query X Y Z [X Y Z]   # your own points
//
// Prints one line per point. Exit status: 0, or 2 for arguments that are not numbers.

#include <RylUtilsCore/qplane3d.h>

#include <QtCore/QList>

#include <cstdio>
#include <cstdlib>
#include <string>

using RylUtils::QPoint3D;
using RylUtils::QPolygon3D;

int main(int argc, char *argv[])
{
    // A convex quadrilateral in the plane z = x / 2 (a roof rising along x): containsPoint() is
    // reliable for convex polygons.
    const QPolygon3D panel(
        QList<QPoint3D> {QPoint3D(0, 0, 0), QPoint3D(4, 0, 2), QPoint3D(4, 3, 2), QPoint3D(0, 3, 0)});

    QList<QPoint3D> points;
    if (argc == 1) {
        points = {
            QPoint3D(2, 1.5, 1), // inside
            QPoint3D(4, 3, 2), // a vertex
            QPoint3D(0, 1, 0), // on an edge
            QPoint3D(5, 1, 2.5), // in the plane, outside the panel
            QPoint3D(2, 1.5, 3), // above the panel
        };
    } else if ((argc - 1) % 3 == 0) {
        for (int i = 1; i + 2 < argc; i += 3) {
            double c[3];
            for (int k = 0; k < 3; ++k) {
                char *end = nullptr;
                c[k] = std::strtod(argv[i + k], &end);
                if (end == argv[i + k] || *end != '\0') {
                    std::fprintf(stderr, "polygon_query: not a number: '%s'\n", argv[i + k]);
                    return 2;
                }
            }
            points.append(QPoint3D(c[0], c[1], c[2]));
        }
    } else {
        std::fprintf(stderr, "usage: polygon_query [X Y Z]...\n");
        return 2;
    }

    for (const QPoint3D &p : points) {
        const char *answer = "outside";
        if (!panel.inPlane(p))
            answer = "not in the panel's plane";
        else if (panel.contains(p))
            answer = "a vertex";
        else if (panel.containsPoint(p))
            answer = "inside";
        std::printf("(%g, %g, %g): %s\n", p.x(), p.y(), p.z(), answer);
    }
    return 0;
}
