<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!--
  Maintained by hand, not by lupdate: the ORVA_Uploader context and "about:blank" are shipped
  although no code looks them up, and lupdate would mark them vanished (lrelease then drops them).
  The WebPage context holds the web page's texts (web/): the build makes the page's catalogue of it and
  leaves it out of the window's (resources/catalogue.py).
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
        <source>%1 does not end in .firmware, so it may not be firmware for the flight controller. Use it anyway?</source>
        <translation>%1 的扩展名不是 .firmware，可能不是飞控的固件。仍要使用吗？</translation>
    </message>
    <message>
        <source>Where it stopped: %1.</source>
        <translation>停止时的步骤：%1。</translation>
    </message>
    <message>
        <source>Make the record&apos;s folder and file writable, or change the setting %1 in %2.</source>
        <translation>请让记录的文件夹和文件可写，或者修改 %2 中的设置 %1。</translation>
    </message>
    <message>
        <source>What the update is doing</source>
        <translation>当前的升级步骤</translation>
    </message>
    <message>
        <source>Waiting for the flight controller...</source>
        <translation>正在等待飞控…</translation>
    </message>
    <message>
        <source>Flight controller found on %1</source>
        <translation>已在 %1 上找到飞控</translation>
    </message>
    <message>
        <source>Erasing the flash (up to 20 seconds)...</source>
        <translation>正在擦除闪存（最多20秒）…</translation>
    </message>
    <message>
        <source>Writing block %1 of %2...</source>
        <translation>正在写入第 %1 块，共 %2 块…</translation>
    </message>
    <message>
        <source>Starting the new firmware...</source>
        <translation>正在启动新固件…</translation>
    </message>
    <message>
        <source>Done.</source>
        <translation>完成。</translation>
    </message>
    <message>
        <source>Failed.</source>
        <translation>失败。</translation>
    </message>
    <message>
        <source>Cancelled: nothing was written.</source>
        <translation>已取消：未写入任何内容。</translation>
    </message>
    <message>
        <source>No firmware file is chosen yet.</source>
        <translation>尚未选择固件文件。</translation>
    </message>
    <message>
        <source>%1 (a debugger&apos;s port)</source>
        <translation>%1（调试器的端口）</translation>
    </message>
    <message>
        <source>%1 (not a flight controller&apos;s port)</source>
        <translation>%1（不是飞控的端口）</translation>
    </message>
    <message>
        <source>%1 %2 s</source>
        <translation>%1 %2 秒</translation>
    </message>
    <message>
        <source>%1; seen, not taken: %2</source>
        <translation>%1；已发现但未使用：%2</translation>
    </message>
    <message>
        <source>%1 about %2 s left</source>
        <translation>%1 约剩 %2 秒</translation>
    </message>
    <message>
        <source>Copy the log&apos;s path</source>
        <translation>复制日志的路径</translation>
    </message>
    <message>
        <source>Save a copy of the log...</source>
        <translation>保存日志副本…</translation>
    </message>
    <message>
        <source>Save a copy of the log</source>
        <translation>保存日志副本</translation>
    </message>
    <message>
        <source>The log could not be copied to %1.</source>
        <translation>无法将日志复制到 %1。</translation>
    </message>
    <message>
        <source>%1 Next drone: %2</source>
        <translation>%1 下一架飞行器：%2</translation>
    </message>
    <message>
        <source>Waiting for the next drone (unplug the one just written)...</source>
        <translation>正在等待下一架飞行器（请拔下刚写好的那一架）…</translation>
    </message>
    <message>
        <source>Waiting for the next drone (%1 is being written by another window)...</source>
        <translation>正在等待下一架飞行器（%1 正由另一个窗口写入）…</translation>
    </message>
</context>
<context>
    <name>FailureWords</name>
    <message>
        <source>reading the firmware file</source>
        <translation>读取固件文件</translation>
    </message>
    <message>
        <source>opening the port</source>
        <translation>打开端口</translation>
    </message>
    <message>
        <source>clearing the boot flag</source>
        <translation>清除启动标志</translation>
    </message>
    <message>
        <source>erasing the flash</source>
        <translation>擦除闪存</translation>
    </message>
    <message>
        <source>announcing the block count</source>
        <translation>发送块数</translation>
    </message>
    <message>
        <source>writing block %1 of %2</source>
        <translation>写入第 %1 块（共 %2 块）</translation>
    </message>
    <message>
        <source>starting the new firmware</source>
        <translation>启动新固件</translation>
    </message>
    <message>
        <source>The flight controller does not answer.</source>
        <translation>飞控没有应答。</translation>
    </message>
    <message>
        <source>The flight controller stopped answering.</source>
        <translation>飞控停止了应答。</translation>
    </message>
    <message>
        <source>The connection to the flight controller was lost.</source>
        <translation>与飞控的连接已断开。</translation>
    </message>
    <message>
        <source>The connection to the flight controller was lost before the new firmware could be started.</source>
        <translation>在新固件启动之前，与飞控的连接已断开。</translation>
    </message>
    <message>
        <source>The command that starts the new firmware could not be sent.</source>
        <translation>无法发送启动新固件的命令。</translation>
    </message>
    <message>
        <source>The flight controller&apos;s answers got out of step with what was sent, so the new firmware was not started.</source>
        <translation>飞控的应答与发送的内容不再对应，因此未启动新固件。</translation>
    </message>
    <message>
        <source>The flight controller refused the firmware: it is larger than this flight controller takes, or it is not made for it.</source>
        <translation>飞控拒绝了该固件：固件超出此飞控可容纳的大小，或者不是为此飞控制作的。</translation>
    </message>
    <message>
        <source>The flight controller gave an unexpected answer.</source>
        <translation>飞控给出了意外的应答。</translation>
    </message>
    <message>
        <source>The wait for the flight controller was cancelled; nothing was written.</source>
        <translation>已取消等待飞控，未写入任何内容。</translation>
    </message>
    <message>
        <source>The port %1 cannot be opened: %2</source>
        <translation>无法打开端口 %1：%2</translation>
    </message>
    <message>
        <source>No firmware file was chosen.</source>
        <translation>未选择固件文件。</translation>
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
        <source>Reconnect the drone and upload again.</source>
        <translation>请重新连接飞行器并再次升级。</translation>
    </message>
    <message>
        <source>Check the USB cable and that all other power of the drone is off, reconnect the drone and upload again.</source>
        <translation>请检查USB数据线并确认飞行器的其他电源均已断开，然后重新连接飞行器并再次升级。</translation>
    </message>
    <message>
        <source>Choose the firmware made for this flight controller.</source>
        <translation>请选择适用于此飞控的固件。</translation>
    </message>
    <message>
        <source>Nothing was sent to the flight controller. Choose the firmware file again.</source>
        <translation>未向飞控发送任何内容。请重新选择固件文件。</translation>
    </message>
    <message>
        <source>Reconnect the drone and upload again. If the port goes away again as the upload begins, a program of this computer takes it: install the udev rule 60-vpod-uploader.rules shipped with V-POD Uploader (the package puts it in /lib/udev/rules.d), which makes ModemManager leave the flight controller alone, or stop ModemManager with `sudo systemctl stop ModemManager`. With a USB-serial adapter, brltty may take the port: `sudo apt remove brltty`.</source>
        <translation>请重新连接飞行器并再次升级。如果升级开始时端口再次消失，说明这台电脑上有程序占用了它：请安装 V-POD Uploader 附带的 udev 规则 60-vpod-uploader.rules（软件包会将其放在 /lib/udev/rules.d 中），让 ModemManager 不再接管飞控；或者用 `sudo systemctl stop ModemManager` 停止 ModemManager。如果使用 USB 转串口适配器，brltty 可能会占用端口：`sudo apt remove brltty`。</translation>
    </message>
    <message>
        <source>You have no right to use %1. Install the udev rule 60-vpod-uploader.rules shipped with V-POD Uploader (the package puts it in /lib/udev/rules.d; reconnect the drone afterwards), or join the dialout group with `sudo usermod -aG dialout $USER` and log in again.</source>
        <translation>您没有使用 %1 的权限。请安装 V-POD Uploader 附带的 udev 规则 60-vpod-uploader.rules（软件包会将其放在 /lib/udev/rules.d 中；安装后请重新连接飞行器），或者用 `sudo usermod -aG dialout $USER` 加入 dialout 组并重新登录。</translation>
    </message>
    <message>
        <source>Windows refuses %1, most often because another program holds it: close serial terminals and other uploaders and try again.</source>
        <translation>Windows 拒绝访问 %1，最常见的原因是其他程序占用了它：请关闭串口终端和其他升级工具，然后重试。</translation>
    </message>
    <message>
        <source>You have no right to use %1: ask for read and write access to it.</source>
        <translation>您没有使用 %1 的权限：请申请对它的读写权限。</translation>
    </message>
    <message>
        <source>Another program holds %1: %2. Close it and try again.</source>
        <translation>%1 被其他程序占用：%2。请关闭该程序后重试。</translation>
    </message>
    <message>
        <source>Another program holds %1; close it and try again. If none of yours does, ModemManager may have taken it: install the udev rule 60-vpod-uploader.rules shipped with V-POD Uploader (the package puts it in /lib/udev/rules.d), which makes ModemManager leave the flight controller alone, or stop it with `sudo systemctl stop ModemManager`. With a USB-serial adapter, brltty may take the port: `sudo apt remove brltty`.</source>
        <translation>%1 被其他程序占用；请关闭该程序后重试。如果您没有打开这样的程序，可能是 ModemManager 占用了它：请安装 V-POD Uploader 附带的 udev 规则 60-vpod-uploader.rules（软件包会将其放在 /lib/udev/rules.d 中），让 ModemManager 不再接管飞控；或者用 `sudo systemctl stop ModemManager` 停止它。如果使用 USB 转串口适配器，brltty 可能会占用端口：`sudo apt remove brltty`。</translation>
    </message>
    <message>
        <source>Another program holds %1: a serial terminal, another uploader or a second window of this one. Close it and try again. Device Manager shows the flight controller&apos;s port under &quot;Ports (COM &amp; LPT)&quot;.</source>
        <translation>%1 被其他程序占用：串口终端、其他升级工具或本程序的另一个窗口。请关闭该程序后重试。设备管理器在“端口 (COM 和 LPT)”下显示飞控的端口。</translation>
    </message>
    <message>
        <source>Another program holds %1; close it and try again.</source>
        <translation>%1 被其他程序占用；请关闭该程序后重试。</translation>
    </message>
    <message>
        <source>%1 is not there (`vpod-upload --list-ports` lists the present ports). A port that vanishes right after it appears was most likely taken away: install the udev rule 60-vpod-uploader.rules shipped with V-POD Uploader (the package puts it in /lib/udev/rules.d), which makes ModemManager leave the flight controller alone, or stop it with `sudo systemctl stop ModemManager`. With a USB-serial adapter, brltty may take the port: `sudo apt remove brltty`.</source>
        <translation>%1 不存在（`vpod-upload --list-ports` 会列出当前的端口）。端口出现后立即消失，很可能是被其他程序拿走了：请安装 V-POD Uploader 附带的 udev 规则 60-vpod-uploader.rules（软件包会将其放在 /lib/udev/rules.d 中），让 ModemManager 不再接管飞控；或者用 `sudo systemctl stop ModemManager` 停止它。如果使用 USB 转串口适配器，brltty 可能会占用端口：`sudo apt remove brltty`。</translation>
    </message>
    <message>
        <source>%1 is not there: there is no %1 in the current folder and no /dev/%1. Check the name (`vpod-upload --list-ports` lists the present ports).</source>
        <translation>%1 不存在：当前文件夹中没有 %1，也没有 /dev/%1。请检查名称（`vpod-upload --list-ports` 会列出当前的端口）。</translation>
    </message>
    <message>
        <source>%1 is not there: check the path (`vpod-upload --list-ports` lists the present ports).</source>
        <translation>%1 不存在：请检查路径（`vpod-upload --list-ports` 会列出当前的端口）。</translation>
    </message>
    <message>
        <source>%1 is not there: check the cable and the name (`vpod-upload --list-ports` lists the present ports).</source>
        <translation>%1 不存在：请检查数据线和名称（`vpod-upload --list-ports` 会列出当前的端口）。</translation>
    </message>
    <message>
        <source>%1 is not a serial port. Name the flight controller&apos;s port: `vpod-upload --list-ports` lists the present ports, where it shows with 0483:5740.</source>
        <translation>%1 不是串口。请指定飞控的端口：`vpod-upload --list-ports` 会列出当前的端口，飞控的端口显示为 0483:5740。</translation>
    </message>
    <message>
        <source>No reply came within %1 s.</source>
        <translation>在 %1 秒内没有收到应答。</translation>
    </message>
    <message>
        <source>No reply came within %1 ms.</source>
        <translation>在 %1 毫秒内没有收到应答。</translation>
    </message>
    <message>
        <source>It answered %1 instead of the acknowledgement 0x12 0x10.</source>
        <translation>它应答了 %1，而不是确认应答 0x12 0x10。</translation>
    </message>
    <message>
        <source>%1 attempts were made.</source>
        <translation>共尝试了 %1 次。</translation>
    </message>
    <message>
        <source>The port said: %1</source>
        <translation>端口报告：%1</translation>
    </message>
    <message>
        <source>Part of that command had already gone to the USB driver, so the flight controller may be running the new firmware after all.</source>
        <translation>该命令的一部分已交给 USB 驱动，飞控可能已经在运行新固件。</translation>
    </message>
    <message>
        <source>The firmware has %1 blocks (%2 bytes).</source>
        <translation>该固件共 %1 块（%2 字节）。</translation>
    </message>
</context>
<context>
    <name>PortTexts</name>
    <message>
        <source>the device was removed or stopped answering</source>
        <translation>设备已被拔出或不再应答</translation>
    </message>
    <message>
        <source>the port is busy (another program holds it)</source>
        <translation>端口正忙（另一个程序正在使用它）</translation>
    </message>
    <message>
        <source>permission denied</source>
        <translation>权限不足</translation>
    </message>
    <message>
        <source>no such device</source>
        <translation>没有这个设备</translation>
    </message>
    <message>
        <source>the port is closed</source>
        <translation>端口已关闭</translation>
    </message>
    <message>
        <source>the program is ending</source>
        <translation>程序正在退出</translation>
    </message>
    <message>
        <source>write error: the device did not take the bytes in time</source>
        <translation>写入错误：设备没有及时接收数据</translation>
    </message>
    <message>
        <source>serial port error</source>
        <translation>串口错误</translation>
    </message>
    <message>
        <source>not a serial port</source>
        <translation>不是串口</translation>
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
<context>
    <name>WebPage</name>
    <message>
        <source>V-POD Uploader</source>
        <translation>V-POD 升级工具</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message>
        <source>1. The firmware file</source>
        <translation>1. 固件文件</translation>
    </message>
    <message>
        <source>Drop the firmware file here, or</source>
        <translation>将固件文件拖放到此处，或</translation>
    </message>
    <message>
        <source>Choose the firmware file</source>
        <translation>选择固件文件</translation>
    </message>
    <message>
        <source>Use it</source>
        <translation>使用此文件</translation>
    </message>
    <message>
        <source>Choose another file</source>
        <translation>选择其他文件</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>大小</translation>
    </message>
    <message>
        <source>2. The flight controller</source>
        <translation>2. 飞控</translation>
    </message>
    <message>
        <source>Disconnect all power of the drone, then connect its USB port to this computer.</source>
        <translation>请断开飞行器所有电源，然后用USB数据线将其连接到本计算机。</translation>
    </message>
    <message>
        <source>Connect...</source>
        <translation>连接…</translation>
    </message>
    <message>
        <source>Show every serial port</source>
        <translation>显示所有串口</translation>
    </message>
    <message>
        <source>3. Update</source>
        <translation>3. 升级</translation>
    </message>
    <message>
        <source>Update the flight controller</source>
        <translation>升级飞控</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Save the log</source>
        <translation>保存日志</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 字节</translation>
    </message>
    <message>
        <source>%1 KiB (%2 bytes)</source>
        <translation>%1 KiB（%2 字节）</translation>
    </message>
    <message>
        <source>"%1" does not end in .firmware. Is it firmware for this flight controller?</source>
        <translation>“%1”的扩展名不是 .firmware。它确实是这个飞控的固件吗？</translation>
    </message>
    <message>
        <source>Flight controller ready (USB %1).</source>
        <translation>飞控已就绪（USB %1）。</translation>
    </message>
    <message>
        <source>No flight controller yet: connect the drone by USB and press Connect.</source>
        <translation>尚未找到飞控：请用USB连接飞行器，然后点击“连接”。</translation>
    </message>
    <message>
        <source>USB %1 is a debugger's serial port (ST-Link), not the flight controller's: choose another port.</source>
        <translation>USB %1 是调试器（ST-Link）的串口，不是飞控的串口：请选择其他端口。</translation>
    </message>
    <message>
        <source>Port chosen (USB %1).</source>
        <translation>已选择端口（USB %1）。</translation>
    </message>
    <message>
        <source>The update is complete: the flight controller starts the new firmware.</source>
        <translation>升级完成：飞控正在启动新固件。</translation>
    </message>
    <message>
        <source>The update failed.</source>
        <translation>升级失败。</translation>
    </message>
    <message>
        <source>Waiting for the flight controller: connect the drone by USB with all other power off. The first time, press Connect and choose it.</source>
        <translation>正在等待飞控：请在断开所有其他电源的情况下用USB连接飞行器。首次使用时，请点击“连接”并选择它。</translation>
    </message>
    <message>
        <source>The wait was cancelled; nothing was written.</source>
        <translation>已取消等待，未写入任何内容。</translation>
    </message>
    <message>
        <source>Opening the port of the flight controller (USB %1)...</source>
        <translation>正在打开飞控的端口（USB %1）…</translation>
    </message>
    <message>
        <source>Failed.</source>
        <translation>失败。</translation>
    </message>
    <message>
        <source>Clearing the boot flag...</source>
        <translation>正在清除启动标志…</translation>
    </message>
    <message>
        <source>Erasing the flash (up to 20 seconds)...</source>
        <translation>正在擦除闪存（最多20秒）…</translation>
    </message>
    <message>
        <source>Writing block %1 of %2...</source>
        <translation>正在写入第 %1 块，共 %2 块…</translation>
    </message>
    <message>
        <source>Starting the new firmware...</source>
        <translation>正在启动新固件…</translation>
    </message>
    <message>
        <source>Done.</source>
        <translation>完成。</translation>
    </message>
    <message>
        <source>Reload the page and try again.</source>
        <translation>请重新加载页面后重试。</translation>
    </message>
    <message>
        <source>This browser cannot reach serial ports (Web Serial).</source>
        <translation>此浏览器无法访问串口（Web Serial）。</translation>
    </message>
    <message>
        <source>This page was not opened over HTTPS or from this computer (localhost), so the browser keeps serial ports from it.</source>
        <translation>此页面不是通过 HTTPS 或从本计算机（localhost）打开的，因此浏览器不允许它访问串口。</translation>
    </message>
    <message>
        <source>Use Google Chrome, Microsoft Edge or Opera (version 89 or later) on Windows, macOS, Linux or ChromeOS, and open the page over HTTPS or from localhost. Firefox and Safari cannot flash the drone.</source>
        <translation>请在 Windows、macOS、Linux 或 ChromeOS 上使用 Google Chrome、Microsoft Edge 或 Opera（89 或更高版本），并通过 HTTPS 或 localhost 打开此页面。Firefox 和 Safari 无法为飞行器刷写固件。</translation>
    </message>
    <message>
        <source>The upload engine could not be loaded. Reload the page.</source>
        <translation>无法加载升级引擎。请重新加载页面。</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>Choose the file again.</source>
        <translation>请重新选择文件。</translation>
    </message>
    <message>
        <source>The file "%1" is empty.</source>
        <translation>文件“%1”是空的。</translation>
    </message>
    <message>
        <source>The file "%1" cannot be read: %2</source>
        <translation>无法读取文件“%1”：%2</translation>
    </message>
    <message>
        <source>Flight controller to update</source>
        <translation>要升级的飞控</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>升级进度</translation>
    </message>
    <message>
        <source>Flight controller %1 (USB %2)</source>
        <translation>飞控 %1（USB %2）</translation>
    </message>
    <message>
        <source>Flight controller ready: %1.</source>
        <translation>飞控已就绪：%1。</translation>
    </message>
    <message>
        <source>%1 flight controllers are connected: choose the one to update, or leave only its drone plugged in.</source>
        <translation>已连接 %1 个飞控：请选择要升级的那一个，或只让那架飞行器保持连接。</translation>
    </message>
    <message>
        <source>This drone is updated. Unplug it and plug in the next drone: the page waits for its port.</source>
        <translation>这架飞行器已升级。请拔下它并插入下一架飞行器：页面会等待它的端口。</translation>
    </message>
    <message>
        <source>Choose one...</source>
        <translation>请选择…</translation>
    </message>
    <message>
        <source>%1 % of the firmware written.</source>
        <translation>已写入固件的 %1%。</translation>
    </message>
    <message>
        <source>Waiting for the next drone: unplug the updated one and plug in the next.</source>
        <translation>正在等待下一架飞行器：请拔下已升级的飞行器，插入下一架。</translation>
    </message>
    <message>
        <source>Choose the flight controller to update first.</source>
        <translation>请先选择要升级的飞控。</translation>
    </message>
    <message>
        <source>To update another drone, unplug this one and plug in the next.</source>
        <translation>要升级另一架飞行器，请拔下这一架并插入下一架。</translation>
    </message>
    <message>
        <source>The flight controller (USB %1) went away as its port was opened.</source>
        <translation>打开端口时，飞控（USB %1）已断开连接。</translation>
    </message>
    <message>
        <source>Connect the drone by USB again and press Update the flight controller.</source>
        <translation>请重新用 USB 连接飞行器，然后点击“升级飞控”。</translation>
    </message>
    <message>
        <source>The browser does not let this page use the port of the flight controller (USB %1).</source>
        <translation>浏览器不允许此页面使用飞控的端口（USB %1）。</translation>
    </message>
    <message>
        <source>Press Connect..., choose the flight controller&apos;s port and allow the page to use it.</source>
        <translation>请点击“连接…”，选择飞控的端口并允许此页面使用它。</translation>
    </message>
    <message>
        <source>The port of the flight controller (USB %1) is still open in this page.</source>
        <translation>飞控的端口（USB %1）仍在此页面中打开着。</translation>
    </message>
    <message>
        <source>Reload the page and press Update the flight controller again.</source>
        <translation>请重新加载页面，然后再次点击“升级飞控”。</translation>
    </message>
    <message>
        <source>The port of the flight controller (USB %1) could not be opened: another program or browser tab is using it, or this computer does not let the browser use it.</source>
        <translation>无法打开飞控的端口（USB %1）：另一个程序或浏览器标签页正在使用它，或者这台电脑不允许浏览器使用它。</translation>
    </message>
    <message>
        <source>Close every other program and browser tab that may use the drone&apos;s port (a serial terminal, another uploader, the V-POD Uploader window), unplug the drone, plug it in again and press Update the flight controller. On Linux your user must also be allowed to use serial ports (the dialout group).</source>
        <translation>请关闭可能使用该飞行器端口的其他所有程序和浏览器标签页（串口终端、其他升级工具、V-POD 升级工具窗口），拔下飞行器后重新插入，再点击“升级飞控”。在 Linux 上，您的用户还必须有权使用串口（dialout 组）。</translation>
    </message>
</context>
</TS>
