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
        <source>FW Update success, but its record was not written</source>
        <translation>固件升级成功，但未能写入记录</translation>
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
    <message>
        <source>Choose the firmware file</source>
        <translation>选择固件文件</translation>
    </message>
    <message>
        <source>Write the chosen firmware into the flight controller</source>
        <translation>将所选固件写入飞控</translation>
    </message>
    <message>
        <source>Stop waiting for the flight controller</source>
        <translation>停止等待飞控</translation>
    </message>
    <message>
        <source>Details...</source>
        <translation>详情…</translation>
    </message>
    <message>
        <source>Why the update failed</source>
        <translation>升级失败的原因</translation>
    </message>
    <message>
        <source>An upload is running. If you close now the flight controller stays in its bootloader and needs a new upload. Close anyway?</source>
        <translation>正在升级。如果现在关闭，飞控将停留在引导程序中，需要重新升级。仍要关闭吗？</translation>
    </message>
    <message>
        <source>The wait for the flight controller was cancelled; nothing was written.</source>
        <translation>已取消等待飞控，未写入任何内容。</translation>
    </message>
    <message>
        <source>The update stopped before the flight controller was written; no reason was reported.</source>
        <translation>升级在写入飞控之前停止，未报告原因。</translation>
    </message>
    <message>
        <source>The diagnostic lines of this run are in %1</source>
        <translation>本次运行的诊断信息位于 %1</translation>
    </message>
    <message>
        <source>open file</source>
        <translation>打开文件</translation>
    </message>
    <message>
        <source>Firmware Files (*.firmware)</source>
        <translation>固件文件 (*.firmware)</translation>
    </message>
    <message>
        <source>The firmware file cannot be used</source>
        <translation>无法使用该固件文件</translation>
    </message>
    <message>
        <source>Nothing was sent to the flight controller. Choose the firmware file again.</source>
        <translation>未向飞控发送任何内容。请重新选择固件文件。</translation>
    </message>
    <message>
        <source>The firmware file %1 does not exist.</source>
        <translation>固件文件 %1 不存在。</translation>
    </message>
    <message>
        <source>%1 is a folder, not a firmware file.</source>
        <translation>%1 是文件夹，不是固件文件。</translation>
    </message>
    <message>
        <source>%1 is not a regular file.</source>
        <translation>%1 不是普通文件。</translation>
    </message>
    <message>
        <source>You are not allowed to read the firmware file %1.</source>
        <translation>没有读取固件文件 %1 的权限。</translation>
    </message>
    <message>
        <source>The firmware file %1 cannot be opened: %2</source>
        <translation>无法打开固件文件 %1：%2</translation>
    </message>
    <message>
        <source>The firmware file %1 cannot be read: %2</source>
        <translation>无法读取固件文件 %1：%2</translation>
    </message>
    <message>
        <source>The firmware file %1 is too large (%2 bytes).</source>
        <translation>固件文件 %1 太大（%2 字节）。</translation>
    </message>
    <message>
        <source>The firmware file %1 is empty.</source>
        <translation>固件文件 %1 是空的。</translation>
    </message>
    <message>
        <source>%1 does not end in .firmware, so it may not be firmware for the flight controller. Use it anyway?</source>
        <translation>%1 的扩展名不是 .firmware，可能不是飞控的固件。仍要使用吗？</translation>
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
