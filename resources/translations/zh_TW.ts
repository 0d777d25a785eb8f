<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!--
  Deliberately empty and without a language attribute: the catalogue ships as the bare 16-byte
  magic number, and a language attribute would make lrelease add a language record to it.
  Taiwan locales load the Simplified Chinese catalogue instead.
-->
<TS version="2.1">
</TS>
