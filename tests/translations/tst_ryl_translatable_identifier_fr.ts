<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR" sourcelanguage="en">
<context>
    <name>Fixtures::Device</name>
    <message>
        <source>Open port</source>
        <translation>Ouvrir le port</translation>
    </message>
    <message numerus="yes">
        <source>%n port(s) open</source>
        <translation>
            <numerusform>%n port ouvert</numerusform>
            <numerusform>%n ports ouverts</numerusform>
        </translation>
    </message>
</context>
</TS>
