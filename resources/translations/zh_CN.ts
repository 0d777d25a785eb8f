<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!--
  Maintained by hand, not by lupdate: the ORVA_Uploader context and "about:blank" are shipped
  although no code looks them up, and lupdate would mark them vanished (lrelease then drops them).
  The two entries without text are finished on purpose: lrelease keeps a finished entry with an
  empty translation as an entry without translation (the English source shows), whereas an
  unfinished empty one would be dropped from the catalogue.
-->
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>Auto Update</source>
        <translation>自动升级</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>FW Update fail,Try again.</source>
        <translation>固件升级失败，请重试</translation>
    </message>
    <message>
        <source>FW Update success</source>
        <translation>固件升级成功</translation>
    </message>
    <message>
        <source>V-POD Uploader</source>
        <translation>V-POD 升级工具</translation>
    </message>
    <message>
        <source>Link the USB port on drone with that of the PC by your USB cable</source>
        <translation>请用USB数据线连接飞行器USB接口与计算机的USB端口</translation>
    </message>
    <message>
        <source>Open Firmware File</source>
        <translation></translation>
    </message>
    <message>
        <source>Please click on the open button to choose the firmware file</source>
        <translation>请点击打开按钮选择固件文件</translation>
    </message>
    <message>
        <source>Please disconnect all power of the drone, connect the USB</source>
        <translation>请断开飞行器所有电源，连接USB</translation>
    </message>
    <message>
        <source>about:blank</source>
        <translation></translation>
    </message>
    <message>
        <source>fileName</source>
        <translation>文件名</translation>
    </message>
    <message>
        <source>open</source>
        <translation>打开</translation>
    </message>
</context>
<context>
    <name>ORVA_Uploader</name>
    <message>
        <source>Error, Please try again</source>
        <translation>错误，请重试</translation>
    </message>
    <message>
        <source>FW file error!</source>
        <translation>固件文件错误</translation>
    </message>
    <message>
        <source>FW file read error</source>
        <translation>固件文件读取错误</translation>
    </message>
    <message>
        <source>FW update error,Please try again</source>
        <translation>固件升级错误，请重试</translation>
    </message>
    <message>
        <source>Please disconnect all power,replug the FC,let it restart</source>
        <translation>请断开所有电源，重插飞控</translation>
    </message>
    <message>
        <source>Updating</source>
        <translation>升级中</translation>
    </message>
    <message>
        <source>update OK!</source>
        <translation>升级成功</translation>
    </message>
</context>
</TS>
