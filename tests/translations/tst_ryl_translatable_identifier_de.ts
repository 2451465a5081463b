<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>Fixtures::Device</name>
    <message>
        <source>Open port</source>
        <translation>Port öffnen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Close</source>
        <comment>distance</comment>
        <translation>Nah</translation>
    </message>
    <message>
        <source>Close</source>
        <comment>end of file</comment>
        <translation>Ende</translation>
    </message>
    <message numerus="yes">
        <source>%n port(s) open</source>
        <translation>
            <numerusform>%n Port offen</numerusform>
            <numerusform>%n Ports offen</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Fixtures::SerialDevice</name>
    <message>
        <source>Open port</source>
        <translation>Seriellen Port öffnen</translation>
    </message>
</context>
</TS>
