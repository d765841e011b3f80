<?xml version="1.0" encoding="UTF-8"?>
<!-- Turns a version-1 project file into the current layout (version 2).
     Version 1 had no workbook flags on the database, no encode_headers flag
     on the charset and no script settings: the built-in merge language with
     its default delimiters was the only language. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>

  <xsl:template match="@*|node()">
    <xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy>
  </xsl:template>

  <xsl:template match="/kvproject/@version">
    <xsl:attribute name="version">2</xsl:attribute>
  </xsl:template>

  <xsl:template match="/kvproject/database">
    <database>
      <xsl:apply-templates select="@*"/>
      <xsl:if test="not(@xl_table_as_range)"><xsl:attribute name="xl_table_as_range">0</xsl:attribute></xsl:if>
      <xsl:if test="not(@xl_track_range)"><xsl:attribute name="xl_track_range">0</xsl:attribute></xsl:if>
      <connection_string><xsl:value-of select="connection_string"/></connection_string>
      <source_string><xsl:value-of select="source_string"/></source_string>
    </database>
  </xsl:template>

  <xsl:template match="/kvproject/header">
    <header>
      <xsl:apply-templates select="@*"/>
      <sender_name><xsl:value-of select="sender_name"/></sender_name>
      <sender_email><xsl:value-of select="sender_email"/></sender_email>
      <receipt_name><xsl:value-of select="receipt_name"/></receipt_name>
      <receipt_db_field><xsl:value-of select="receipt_db_field"/></receipt_db_field>
      <reply_to_name><xsl:value-of select="reply_to_name"/></reply_to_name>
      <reply_to_email><xsl:value-of select="reply_to_email"/></reply_to_email>
      <subject><xsl:value-of select="subject"/></subject>
      <filter><xsl:value-of select="filter"/></filter>
      <charset>
        <xsl:attribute name="encode_headers">
          <xsl:choose>
            <xsl:when test="charset/@encode_headers"><xsl:value-of select="charset/@encode_headers"/></xsl:when>
            <xsl:otherwise>1</xsl:otherwise>
          </xsl:choose>
        </xsl:attribute>
        <xsl:value-of select="charset"/>
      </charset>
      <xsl:choose>
        <xsl:when test="script"><xsl:apply-templates select="script"/></xsl:when>
        <xsl:otherwise>
          <script name="KvMailer"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script>
        </xsl:otherwise>
      </xsl:choose>
    </header>
  </xsl:template>
</xsl:stylesheet>
